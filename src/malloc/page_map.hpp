// Which memory is the heap's own: one bit per 4 KiB page of the address space, set while the page
// belongs to a mapping the heap obtained from the platform layer (a segment or a directly mapped
// block). The allocator asks it about every pointer it is given back, so that a block from another
// allocator never reaches the heap's release path.
#pragma once

#include <cstddef>

#include "container/heap.hpp"

namespace kelto::malloc_impl {

// True when p lies in a page of one of the heap's live mappings. Takes no lock: a page is marked
// before its memory can be handed out and unmarked before the mapping goes back to the system.
bool heap_owns(const void* p) noexcept;

// Sets or clears the bits of every page that [base, base + size) touches. Fails (changing
// nothing) only when a leaf cannot be made, which marking may need and clearing never does.
bool mark(void* base, std::size_t size, bool on) noexcept;

// The platform layer's memory services, entering every mapping in the page map and taking it out
// again, with a lock waiter that yields instead of sleeping.
extern const container::detail::heap_backend page_map_backend;

}  // namespace kelto::malloc_impl
