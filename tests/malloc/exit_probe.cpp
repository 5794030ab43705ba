// Leaves kelto_malloc's heap sound or corrupt, then exits normally, for the heap check at exit.
//   malloc_exit_probe sound|corrupt
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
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
    // has no tag of its own any more; take the next one then.
    for (;;) {
      auto* block = static_cast<unsigned char*>(std::malloc(200));
      kept.push_back(std::malloc(200));  // stays allocated: the freed chunk cannot merge forwards
      std::free(block);
      const std::uint64_t tag = *reinterpret_cast<std::uint64_t*>(block - 8);
      if ((tag & 3) != 1) continue;
      *reinterpret_cast<std::uint64_t*>(block - 16 + (tag & ~std::uint64_t{7})) ^= 0x10;
      break;
    }
  }
  return 0;
}
