// Many threads, each replacing blocks of 16 B to 8 KiB at random in a set of slots it keeps live,
// in rounds: after each round every thread ends and a fresh thread takes over its slots, so the
// new thread frees blocks a finished thread allocated (the pattern of a server handing each
// connection's state to whichever worker picks it up next). Fixed work (threads × rounds ×
// replacements), so that wall time compares across allocators. Prints one checksum line, the
// same under every allocator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "workload.hpp"

namespace {

constexpr char usage[] =
    "usage: workload_larson [threads] [rounds] [replacements] [slots]\n"
    "  threads       threads at once (default 8: more than the cores of a 2-core machine, so that\n"
    "                threads are preempted holding allocator state, as in a busy server)\n"
    "  rounds        rounds; a fresh thread takes over each set of slots every round (default 10)\n"
    "  replacements  blocks each thread frees and replaces per round (default 50000)\n"
    "  slots         live blocks per thread (default 1000)\n";

struct Slots {
  explicit Slots(unsigned long n, std::uint64_t seed) : rng(seed), blocks(n) {}
  workload::Rng rng;
  std::vector<void*> blocks;
  std::uint64_t freed = 0, bytes = 0, bad = 0;
};

void release(Slots& s, void* p) {
  const std::size_t size = workload::stamped_size(p);
  s.bad += size == 0;
  s.bytes += size;
  ++s.freed;
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long threads = workload::count_arg(argc, argv, 1, 8, 1, usage);
  const unsigned long rounds = workload::count_arg(argc, argv, 2, 10, 1, usage);
  const unsigned long replacements = workload::count_arg(argc, argv, 3, 50000, 0, usage);
  const unsigned long slots = workload::count_arg(argc, argv, 4, 1000, 1, usage);
  std::vector<Slots> sets;
  sets.reserve(threads);
  for (unsigned long t = 0; t < threads; ++t) sets.emplace_back(slots, t + 1);
  // The first blocks come from the main thread: even the first round frees foreign blocks.
  for (Slots& s : sets)
    for (void*& p : s.blocks) p = workload::random_stamped_block(s.rng);

  for (unsigned long round = 0; round < rounds; ++round) {
    std::vector<std::thread> workers;
    for (Slots& s : sets) {
      workers.emplace_back([&s, replacements] {
        for (unsigned long i = 0; i < replacements; ++i) {
          void*& slot = s.blocks[s.rng.below(s.blocks.size())];
          release(s, slot);
          slot = workload::random_stamped_block(s.rng);
        }
      });
    }
    for (auto& w : workers) w.join();
  }

  std::uint64_t freed = 0, bytes = 0, bad = 0;
  for (Slots& s : sets) {
    for (void* p : s.blocks) release(s, p);
    freed += s.freed;
    bytes += s.bytes;
    bad += s.bad;
  }
  std::printf("larson: %lu threads, %lu rounds, %llu blocks freed, %llu bytes, bad stamps %llu\n",
              threads, rounds, static_cast<unsigned long long>(freed),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bad));
  return bad == 0 ? 0 : 1;
}
