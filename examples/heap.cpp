// The process heap: blocks, growth where a block lies, nodes in bulk and the heap's statistics.
#include <cstring>
#include <iostream>

#include "kelto/container/vemalloc.hpp"

namespace kc = kelto::container;

int main() {
  const std::size_t in_use_at_start = kc::vemalloc_in_use_memory();

  // A block of at least 100 bytes, aligned to 16; null when the heap has no memory.
  char* text = static_cast<char*>(kc::vemalloc_malloc(100));
  if (text == nullptr) return 1;
  std::strcpy(text, "kept across the growth");
  std::cout << "asked 100 bytes, usable " << kc::vemalloc_size(text) << "\n";

  // Grow to at least 1000 bytes (4000 wished): forward where the block lies, else a new block.
  // The heap never copies: on a new block the caller moves the contents and frees the old one.
  std::size_t received = 0;
  const kelto_cont_command_ret_impl grown = kc::vemalloc_allocation_command(
      kc::CMD_GROW_FORWARD | kc::CMD_NEW_BLOCK, 1, 1000, 4000, &received, text);
  if (grown.block == nullptr) return 1;  // `text` is untouched and still ours
  if (!grown.in_place) {
    std::memcpy(grown.block, text, std::strlen(text) + 1);
    kc::vemalloc_free(text);
  }
  text = static_cast<char*>(grown.block);
  std::cout << "grown to " << received << " bytes " << (grown.in_place ? "in place" : "elsewhere")
            << ": " << text << "\n";

  // Give back all but 200 bytes, where the block lies.
  if (kc::vemalloc_shrink(text, 200, 400, &received, 1) == 0) return 1;
  std::cout << "shrunk to " << received << " bytes\n";

  // 1000 nodes of 24 bytes in one call, linked through their first word, and freed in one call.
  kelto_cont_memchain_impl chain{0, nullptr, nullptr};
  chain.last = &chain.root;
  if (kc::vemalloc_multialloc_nodes(1000, 24, 0, &chain) == 0) return 1;
  std::size_t nodes = 0;
  for (void* node = chain.root; node != nullptr; node = *static_cast<void**>(node)) ++nodes;

  const kelto_cont_malloc_stats_impl stats = kc::vemalloc_malloc_stats();
  std::cout << nodes << " nodes; the heap holds " << stats.footprint << " bytes from the system"
            << " (peak " << stats.peak_footprint << "), " << stats.used_bytes << " not free\n";

  kc::vemalloc_multidealloc(&chain);
  kc::vemalloc_free(text);
  const bool all_back = kc::vemalloc_in_use_memory() == in_use_at_start;
  std::cout << (all_back ? "every block is back" : "blocks are missing") << "\n";
  return nodes == 1000 && all_back ? 0 : 1;
}
