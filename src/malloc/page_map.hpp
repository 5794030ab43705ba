// Which memory is the heap's own: one bit per 4 KiB page of the address space, set while the page
// belongs to a mapping the heap obtained from the platform layer (a segment or a directly mapped
// block). The allocator asks it about every pointer it is given back, so that a block from another
// allocator never reaches the heap's release path.
#pragma once

#include <cstddef>

namespace kelto::malloc_impl {

// True when p lies in a page of one of the heap's live mappings. Takes no lock: a page is marked
// before its memory can be handed out and unmarked before the mapping goes back to the system.
bool heap_owns(const void* p) noexcept;

}  // namespace kelto::malloc_impl
