// A ring of threads, each allocating blocks of random sizes (16 B to 8 KiB) into a working set of
// its own and handing the blocks it replaces to the next thread in the ring, which frees them: a
// block lives a random while, is freed by a thread other than the one that allocated it, and
// every thread both allocates and frees remotely. Hand-overs go in batches of 64 (a lock per
// batch, not per block), so the allocator's own cost dominates, and at most 16 batches wait for a
// thread, so that a preempted thread does not make the others pile up memory. Prints one checksum
// line, the same under every allocator whatever the interleaving.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "workload.hpp"

namespace {

constexpr char usage[] =
    "usage: workload_ring [threads] [blocks] [live]\n"
    "  threads  threads in the ring (default 2, one per core of a 2-core machine)\n"
    "  blocks   blocks each thread allocates (default 500000)\n"
    "  live     blocks each thread keeps live, replaced at random (default 1000)\n";

constexpr std::size_t batch = 64;
// Blocks waiting in a thread's inbox before the sender waits: bounds the memory in flight.
constexpr std::size_t max_waiting = 16 * batch;

struct Inbox {
  std::mutex lock;
  std::vector<void*> blocks;
};

struct Tally {
  std::uint64_t freed = 0, bytes = 0, bad = 0;
};

void free_all(std::vector<void*>& blocks, Tally& tally) {
  for (void* p : blocks) {
    const std::size_t size = workload::stamped_size(p);
    tally.bad += size == 0;
    tally.bytes += size;
    ++tally.freed;
    std::free(p);
  }
  blocks.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long threads = workload::count_arg(argc, argv, 1, 2, 1, usage);
  const unsigned long blocks = workload::count_arg(argc, argv, 2, 500000, 1, usage);
  const unsigned long live = workload::count_arg(argc, argv, 3, 1000, 1, usage);
  std::vector<Inbox> inboxes(threads);
  std::vector<Tally> tallies(threads);
  std::atomic<unsigned long> done{0};

  const auto run = [&](unsigned long self) {
    workload::Rng rng(self + 1);
    Inbox& next = inboxes[(self + 1) % threads];
    Inbox& mine = inboxes[self];
    Tally& tally = tallies[self];
    std::vector<void*> outgoing, incoming;
    const auto receive = [&] {
      {
        std::lock_guard<std::mutex> hold(mine.lock);
        incoming.swap(mine.blocks);
      }
      free_all(incoming, tally);
    };
    const auto send = [&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> hold(next.lock);
          if (next.blocks.size() < max_waiting) {
            next.blocks.insert(next.blocks.end(), outgoing.begin(), outgoing.end());
            outgoing.clear();
            return;
          }
        }
        // The next thread is behind (preempted, most likely): wait for it rather than pile up
        // memory, freeing what arrives meanwhile so that the ring cannot stall.
        receive();
        std::this_thread::yield();
      }
    };
    std::vector<void*> working(live);
    unsigned long made = 0;
    for (; made < live && made < blocks; ++made)
      working[made] = workload::random_stamped_block(rng);
    const unsigned long filled = made;
    for (; made < blocks; ++made) {
      void*& slot = working[rng.below(filled)];
      outgoing.push_back(slot);
      slot = workload::random_stamped_block(rng);
      if (outgoing.size() == batch) {
        send();
        receive();
      }
    }
    outgoing.insert(outgoing.end(), working.begin(), working.begin() + filled);
    send();
    done.fetch_add(1);
    // The previous thread may still be sending: free what arrives until every thread has sent
    // its last batch, then what is left.
    while (done.load() < threads) {
      receive();
      std::this_thread::yield();
    }
    receive();
  };
  std::vector<std::thread> ring;
  for (unsigned long t = 0; t < threads; ++t) ring.emplace_back(run, t);
  for (auto& t : ring) t.join();

  Tally total;
  for (const Tally& t : tallies) {
    total.freed += t.freed;
    total.bytes += t.bytes;
    total.bad += t.bad;
  }
  std::printf(
      "ring: %lu threads, %llu blocks freed by the next thread, %llu bytes, bad stamps %llu\n",
      threads, static_cast<unsigned long long>(total.freed),
      static_cast<unsigned long long>(total.bytes), static_cast<unsigned long long>(total.bad));
  return total.bad == 0 && total.freed == threads * blocks ? 0 : 1;
}
