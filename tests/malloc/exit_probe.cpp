// Leaves kelto_malloc's heap sound or corrupt, then exits normally, for the heap check at exit.
//   malloc_exit_probe sound|corrupt|corrupt_span|fork
// fork: children forked while other threads allocate (aligned blocks among them) each exit
// normally too, so that every one of them checks its heap; the status says whether all exited 0.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int fork_while_threads_allocate() {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&, t] {
      std::vector<void*> held(32, nullptr);
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        void*& slot = held[i % held.size()];
        std::free(slot);
        if (i % 2 == 0)
          slot =
              aligned_alloc(std::size_t{64} << (i % 7), 100 + (i * 37) % (t == 0 ? 400000 : 3000));
        else
          slot = std::malloc(8 + (i * 13) % 1500);
      }
      for (void* p : held) std::free(p);
    });
  }
  int failed = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    if (child == -1) return 1;
    if (child == 0) {
      alarm(20);
      for (int i = 0; i < 100; ++i) std::free(std::malloc(16 + i * 40));
      std::exit(0);  // normally, through the heap check
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto& t : busy) t.join();
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "fork") == 0) return fork_while_threads_allocate();
  // Some blocks of every kind, from several threads, some of them left allocated.
  std::vector<void*> kept;
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) std::free(std::malloc(16 + i * 11 % 3000));
  });
  for (int i = 0; i < 300; ++i) kept.push_back(std::malloc(8 + i * 29 % 1500));
  kept.push_back(std::malloc(1 << 20));            // directly mapped
  kept.push_back(aligned_alloc(1 << 16, 400000));  // directly mapped and aligned
  worker.join();
  for (std::size_t i = 0; i < kept.size(); i += 3) std::free(kept[i]);
  if (std::strcmp(argv[1], "corrupt") == 0) {
    // A freed block between two live ones is a free chunk that keeps its size in its own tag (the
    // word before the block) and in the footer at the start of the next chunk: overwrite the
    // footer, as a write past the block would. A block that merged with a free chunk before it
    // has no tag of its own any more; take the next one then. The blocks are too large for the
    // spans, so that the free reaches the heap.
    for (;;) {
      auto* block = static_cast<unsigned char*>(std::malloc(12000));
      kept.push_back(std::malloc(12000));  // stays allocated: the freed chunk cannot merge forwards
      std::free(block);
      const std::uint64_t tag = *reinterpret_cast<std::uint64_t*>(block - 8);
      if ((tag & 3) != 1) continue;
      *reinterpret_cast<std::uint64_t*>(block - 16 + (tag & ~std::uint64_t{7})) ^= 0x10;
      break;
    }
  }
  if (std::strcmp(argv[1], "corrupt_span") == 0) {
    // A small block written after its free, as a dangling pointer would: its link now points into
    // the middle of the next block.
    auto* a = static_cast<unsigned char*>(std::malloc(48));
    auto* b = static_cast<unsigned char*>(std::malloc(48));
    kept.push_back(b);
    std::free(a);
    void* inside = b + 8;
    std::memcpy(a, &inside, sizeof inside);
  }
  return 0;
}
