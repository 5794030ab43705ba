#include "platform/stack.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

#include <cstddef>
#include <cstring>

#include "common/compiler.hpp"
#include "platform/error.hpp"

// The unwinder's search for the call-frame information of an address (libgcc).
struct kelto_eh_bases {
  void* tbase;
  void* dbase;
  void* func;  // the start of the function the address lies in
};
extern "C" const void* _Unwind_Find_FDE(void* pc, kelto_eh_bases* bases);

namespace kelto::platform {
namespace {

struct walk {
  std::uint32_t skip;
  std::uint32_t count;
  const void** frames;
  std::uint32_t stored;
  bool own_frame;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* argument) {
  walk& w = *static_cast<walk*>(argument);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  // The unwinder starts in the function that called it: capture_stack_back_trace itself.
  if (w.own_frame) {
    w.own_frame = false;
    return _URC_NO_REASON;
  }
  if (w.skip > 0) {
    --w.skip;
    return _URC_NO_REASON;
  }
  w.frames[w.stored++] = reinterpret_cast<const void*>(ip);
  return w.stored == w.count ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The end of the user address space on x86-64 (47-bit addresses); nothing above it can be queried.
constexpr std::uintptr_t user_space_end = std::uintptr_t{1} << 47;
constexpr std::uintptr_t page_size = 4096;

// The executable's full path, read once: the loader's record of it does not change either.
char executable_path[4096];
std::size_t executable_path_length = 0;
pthread_once_t executable_path_once = PTHREAD_ONCE_INIT;

void read_executable_path() {
  ssize_t n = readlink("/proc/self/exe", executable_path, sizeof executable_path - 1);
  if (n > 0) {
    executable_path[n] = '\0';
  } else if (const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) {
    std::strncpy(executable_path, name, sizeof executable_path - 1);
  }
  executable_path_length = std::strlen(executable_path);
}

std::uint32_t copy_path(const char* path, std::size_t length, char* buffer,
                        std::uint32_t size) noexcept {
  if (size == 0) {
    set_last_error(error_insufficient_buffer);
    return 0;
  }
  if (length >= size) {
    std::memcpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    set_last_error(error_insufficient_buffer);
    return size;
  }
  std::memcpy(buffer, path, length + 1);
  return static_cast<std::uint32_t>(length);
}

// The fast walk. Each return address's unwinding rule (where the caller's frame starts, where
// the return address and the saved frame pointer lie) is read once from the module's call-frame
// information and kept in a per-thread table; later captures only load and add. Anything beyond
// the plain rules compilers write for ordinary functions (signal frames, expressions, realigned
// stacks) sends the whole capture to the unwinder above.

constexpr int reg_rbp = 6;
constexpr int reg_rsp = 7;
constexpr int reg_ra = 16;

struct frame_rule {
  std::uintptr_t ip = 0;  // the return address this rule is for; 0: an empty slot
  std::int32_t cfa_offset = 0;
  std::int32_t ra_offset = 0;
  std::int32_t rbp_offset = 0;
  std::uint8_t cfa_register = 0;
  std::uint8_t kind = 0;
};
enum rule_kind : std::uint8_t {
  rule_plain = 1,        // cfa = register + offset; ra (and perhaps rbp) saved relative to it
  rule_plain_rbp = 2,    // the same, rbp saved too
  rule_outermost = 3,    // no caller: the return address is undefined or no unwind data exists
  rule_unsupported = 4,  // leave this stack to the unwinder
};

constexpr std::size_t rule_slots = 1024;
struct rule_cache {
  unsigned long long adds = 0;  // the loader's counts of loaded and unloaded modules when filled
  unsigned long long subs = 0;
  frame_rule slots[rule_slots];
};
thread_local rule_cache tls_rules;

std::uintptr_t read_uleb(const std::uint8_t*& p, const std::uint8_t* end, bool& ok) {
  std::uintptr_t value = 0;
  unsigned shift = 0;
  while (p < end) {
    const std::uint8_t byte = *p++;
    if (shift < 64) value |= static_cast<std::uintptr_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) return value;
  }
  ok = false;
  return 0;
}

std::intptr_t read_sleb(const std::uint8_t*& p, const std::uint8_t* end, bool& ok) {
  std::intptr_t value = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  do {
    if (p >= end) {
      ok = false;
      return 0;
    }
    byte = *p++;
    if (shift < 64) value |= static_cast<std::intptr_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  if (shift < 64 && (byte & 0x40) != 0) value |= -(static_cast<std::intptr_t>(1) << shift);
  return value;
}

// Size of a pointer written in a DW_EH_PE encoding; 0 when it is not a fixed size.
std::size_t encoded_size(std::uint8_t encoding) {
  if (encoding == 0xFF) return 0;  // omitted
  switch (encoding & 0x0F) {
    case 0x00:
      return sizeof(void*);
    case 0x02:
    case 0x0A:
      return 2;
    case 0x03:
    case 0x0B:
      return 4;
    case 0x04:
    case 0x0C:
      return 8;
    default:
      return 0;
  }
}

std::uint32_t read_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct cfa_state {
  int cfa_register = reg_rsp;
  std::intptr_t cfa_offset = 8;
  bool rbp_saved = false;
  std::intptr_t rbp_offset = 0;
  bool ra_saved = false;
  bool ra_undefined = false;
  std::intptr_t ra_offset = 0;
};

// Runs call-frame instructions until the location passes `target`. False on anything the fast
// walk does not model.
bool run_cfa(const std::uint8_t* p, const std::uint8_t* end, std::uintptr_t& loc,
             std::uintptr_t target, std::uintptr_t code_align, std::intptr_t data_align,
             cfa_state& state, const cfa_state& initial) {
  cfa_state remembered[8];
  int depth = 0;
  bool ok = true;
  auto set_offset = [&](std::uintptr_t reg, std::intptr_t offset) {
    if (reg == reg_rbp) {
      state.rbp_saved = true;
      state.rbp_offset = offset;
    } else if (reg == reg_ra) {
      state.ra_saved = true;
      state.ra_undefined = false;
      state.ra_offset = offset;
    } else if (reg == reg_rsp) {
      return false;  // the stack pointer saved in memory: not modelled
    }
    return true;
  };
  auto restore = [&](std::uintptr_t reg) {
    if (reg == reg_rbp) {
      state.rbp_saved = initial.rbp_saved;
      state.rbp_offset = initial.rbp_offset;
    } else if (reg == reg_ra) {
      state.ra_saved = initial.ra_saved;
      state.ra_undefined = initial.ra_undefined;
      state.ra_offset = initial.ra_offset;
    }
  };
  while (p < end && loc < target) {
    const std::uint8_t op = *p++;
    const std::uint8_t high = op & 0xC0, low = op & 0x3F;
    if (high == 0x40) {  // DW_CFA_advance_loc
      loc += low * code_align;
      continue;
    }
    if (high == 0x80) {  // DW_CFA_offset
      const std::intptr_t offset = static_cast<std::intptr_t>(read_uleb(p, end, ok)) * data_align;
      if (!ok || !set_offset(low, offset)) return false;
      continue;
    }
    if (high == 0xC0) {  // DW_CFA_restore
      restore(low);
      continue;
    }
    switch (op) {
      case 0x00:  // nop
        break;
      case 0x02:  // advance_loc1
        if (end - p < 1) return false;
        loc += *p++ * code_align;
        break;
      case 0x03: {  // advance_loc2
        if (end - p < 2) return false;
        std::uint16_t delta;
        std::memcpy(&delta, p, 2);
        p += 2;
        loc += delta * code_align;
        break;
      }
      case 0x04:  // advance_loc4
        if (end - p < 4) return false;
        loc += read_u32(p) * code_align;
        p += 4;
        break;
      case 0x05: {  // offset_extended
        const std::uintptr_t reg = read_uleb(p, end, ok);
        const std::intptr_t offset = static_cast<std::intptr_t>(read_uleb(p, end, ok)) * data_align;
        if (!ok || !set_offset(reg, offset)) return false;
        break;
      }
      case 0x11: {  // offset_extended_sf
        const std::uintptr_t reg = read_uleb(p, end, ok);
        const std::intptr_t offset = read_sleb(p, end, ok) * data_align;
        if (!ok || !set_offset(reg, offset)) return false;
        break;
      }
      case 0x06:  // restore_extended
        restore(read_uleb(p, end, ok));
        break;
      case 0x07: {  // undefined
        const std::uintptr_t reg = read_uleb(p, end, ok);
        if (reg == reg_ra) {
          state.ra_undefined = true;
          state.ra_saved = false;
        } else if (reg == reg_rbp || reg == reg_rsp) {
          return false;
        }
        break;
      }
      case 0x08: {  // same_value
        const std::uintptr_t reg = read_uleb(p, end, ok);
        if (reg == reg_rbp) state.rbp_saved = false;
        if (reg == reg_ra) return false;
        break;
      }
      case 0x09: {  // register
        const std::uintptr_t reg = read_uleb(p, end, ok);
        read_uleb(p, end, ok);
        if (reg == reg_rbp || reg == reg_ra || reg == reg_rsp) return false;
        break;
      }
      case 0x0A:  // remember_state
        if (depth == 8) return false;
        remembered[depth++] = state;
        break;
      case 0x0B:  // restore_state: the whole row, the CFA rule included
        if (depth == 0) return false;
        state = remembered[--depth];
        break;
      case 0x0C:  // def_cfa
        state.cfa_register = static_cast<int>(read_uleb(p, end, ok));
        state.cfa_offset = static_cast<std::intptr_t>(read_uleb(p, end, ok));
        break;
      case 0x12:  // def_cfa_sf
        state.cfa_register = static_cast<int>(read_uleb(p, end, ok));
        state.cfa_offset = read_sleb(p, end, ok) * data_align;
        break;
      case 0x0D:  // def_cfa_register
        state.cfa_register = static_cast<int>(read_uleb(p, end, ok));
        break;
      case 0x0E:  // def_cfa_offset
        state.cfa_offset = static_cast<std::intptr_t>(read_uleb(p, end, ok));
        break;
      case 0x13:  // def_cfa_offset_sf
        state.cfa_offset = read_sleb(p, end, ok) * data_align;
        break;
      case 0x2E:  // GNU_args_size: only landing pads use it
        read_uleb(p, end, ok);
        break;
      default:  // expressions, set_loc, val_offset, vendor operations
        return false;
    }
    if (!ok) return false;
    if (state.cfa_register != reg_rsp && state.cfa_register != reg_rbp) return false;
  }
  return true;
}

// The rule for the frame that returns to `ip`, from the module's call-frame information.
frame_rule read_rule(std::uintptr_t ip) {
  frame_rule rule;
  rule.ip = ip;
  rule.kind = rule_unsupported;
  kelto_eh_bases bases{};
  const auto* fde =
      static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ip - 1), &bases));
  if (fde == nullptr) {
    rule.kind = rule_outermost;
    return rule;
  }
  const std::uint32_t fde_length = read_u32(fde);
  if (fde_length == 0 || fde_length == 0xFFFFFFFFu) return rule;
  const std::uint8_t* fde_end = fde + 4 + fde_length;
  const std::uint8_t* cie = fde + 4 - read_u32(fde + 4);
  const std::uint32_t cie_length = read_u32(cie);
  if (cie_length == 0 || cie_length == 0xFFFFFFFFu) return rule;
  const std::uint8_t* cie_end = cie + 4 + cie_length;
  const std::uint8_t* p = cie + 8;  // past the length and the CIE id
  bool ok = true;
  const std::uint8_t version = *p++;
  if (version != 1 && version != 3) return rule;
  const char* augmentation = reinterpret_cast<const char*>(p);
  const std::size_t augmentation_length = std::strlen(augmentation);
  p += augmentation_length + 1;
  const std::uintptr_t code_align = read_uleb(p, cie_end, ok);
  const std::intptr_t data_align = read_sleb(p, cie_end, ok);
  const std::uintptr_t ra_column = version == 1 ? *p++ : read_uleb(p, cie_end, ok);
  if (!ok || ra_column != reg_ra) return rule;
  std::uint8_t fde_encoding = 0;
  if (augmentation[0] == 'z') {
    const std::uintptr_t data_length = read_uleb(p, cie_end, ok);
    const std::uint8_t* data = p;
    p += data_length;
    for (std::size_t i = 1; i < augmentation_length && ok; ++i) {
      switch (augmentation[i]) {
        case 'R':
          fde_encoding = *data++;
          break;
        case 'L':
          ++data;
          break;
        case 'P': {
          const std::uint8_t encoding = *data++;
          const std::size_t size = encoded_size(encoding);
          if (size == 0 || (encoding & 0x70) == 0x50) return rule;
          data += size;
          break;
        }
        default:  // 'S' (signal frames) and anything newer
          return rule;
      }
    }
  } else if (augmentation_length != 0) {
    return rule;
  }
  if (!ok || p > cie_end) return rule;
  const std::size_t pointer_size = encoded_size(fde_encoding);
  if (pointer_size == 0) return rule;

  cfa_state state;
  std::uintptr_t loc = reinterpret_cast<std::uintptr_t>(bases.func);
  const cfa_state empty;
  // The CIE's instructions hold for the whole function (the location does not move in them).
  std::uintptr_t cie_loc = 0;
  if (!run_cfa(p, cie_end, cie_loc, ~std::uintptr_t{0}, code_align, data_align, state, empty)) {
    return rule;
  }
  const cfa_state initial = state;
  const std::uint8_t* q = fde + 8 + 2 * pointer_size;  // past length, CIE pointer, start, range
  if (augmentation[0] == 'z') {
    const std::uintptr_t data_length = read_uleb(q, fde_end, ok);
    q += data_length;
  }
  if (!ok || q > fde_end) return rule;
  if (!run_cfa(q, fde_end, loc, ip, code_align, data_align, state, initial)) return rule;

  if (state.ra_undefined) {
    rule.kind = rule_outermost;
    return rule;
  }
  if (!state.ra_saved) return rule;
  rule.cfa_register = static_cast<std::uint8_t>(state.cfa_register);
  rule.cfa_offset = static_cast<std::int32_t>(state.cfa_offset);
  rule.ra_offset = static_cast<std::int32_t>(state.ra_offset);
  rule.rbp_offset = static_cast<std::int32_t>(state.rbp_offset);
  rule.kind = state.rbp_saved ? rule_plain_rbp : rule_plain;
  return rule;
}

int read_load_counts(dl_phdr_info* info, std::size_t size, void* data) {
  auto* counts = static_cast<unsigned long long*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counts[0] = info->dlpi_adds;
    counts[1] = info->dlpi_subs;
  }
  return 1;  // one module tells the process-wide counts
}

// Walks the stack from the caller of capture_stack_back_trace; -1 when the unwinder must do it.
KELTO_ALWAYS_INLINE int fast_walk(std::uintptr_t rip, std::uintptr_t rsp, std::uintptr_t rbp,
                                  std::uint32_t skip, std::uint32_t count, const void** frames) {
  rule_cache& cache = tls_rules;
  unsigned long long counts[2] = {~0ull, ~0ull};
  dl_iterate_phdr(read_load_counts, counts);
  if (counts[0] == ~0ull) return -1;
  if (counts[0] != cache.adds || counts[1] != cache.subs) {
    // A module came or went: rules of addresses it held may no longer hold.
    for (frame_rule& slot : cache.slots) slot.ip = 0;
    cache.adds = counts[0];
    cache.subs = counts[1];
  }
  std::uint32_t stored = 0;
  while (rip != 0) {
    if (skip > 0) {
      --skip;
    } else {
      frames[stored++] = reinterpret_cast<const void*>(rip);
      if (stored == count) break;
    }
    frame_rule& slot = cache.slots[((rip >> 4) ^ (rip >> 14)) & (rule_slots - 1)];
    if (slot.ip != rip) slot = read_rule(rip);
    if (slot.kind == rule_outermost) break;
    if (slot.kind == rule_unsupported) return -1;
    const std::uintptr_t cfa = (slot.cfa_register == reg_rsp ? rsp : rbp) + slot.cfa_offset;
    const std::uintptr_t next = *reinterpret_cast<const std::uintptr_t*>(cfa + slot.ra_offset);
    if (slot.kind == rule_plain_rbp)
      rbp = *reinterpret_cast<const std::uintptr_t*>(cfa + slot.rbp_offset);
    rsp = cfa;
    rip = next;
  }
  return static_cast<int>(stored);
}

}  // namespace

KELTO_NOINLINE std::uint16_t capture_stack_back_trace(std::uint32_t skip, std::uint32_t count,
                                                      const void** frames) noexcept {
  if (count == 0) return 0;
  // The count reported is 16 bits wide: never store more than it can tell.
  const std::uint32_t wanted = count < 0xFFFFu ? count : 0xFFFFu;
  // This frame keeps a frame pointer (asking for its address makes sure of it): the caller's
  // registers are where its prologue put them.
  const auto* own = static_cast<const std::uintptr_t*>(KELTO_FRAME_ADDRESS());
  const int fast =
      fast_walk(own[1], reinterpret_cast<std::uintptr_t>(own + 2), own[0], skip, wanted, frames);
  if (fast >= 0) return static_cast<std::uint16_t>(fast);
  walk w{skip, wanted, frames, 0, true};
  _Unwind_Backtrace(take_frame, &w);
  // Keeps this frame on the stack while the unwinder walks it.
  KELTO_COMPILER_BARRIER();
  return static_cast<std::uint16_t>(w.stored);
}

bool region_allocation_base(const void* address, const void** base) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  if (value >= user_space_end) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  dl_find_object object;
  if (_dl_find_object(const_cast<void*>(address), &object) == 0) {
    *base = object.dlfo_map_start;
    return true;
  }
  // Memory outside every loaded module (heap, stacks, anonymous mappings, free space): its page
  // stands for its allocation, which names no module.
  *base = reinterpret_cast<const void*>(value & ~(page_size - 1));
  return true;
}

std::uint32_t system_module_file_name(const void* module, char* buffer,
                                      std::uint32_t size) noexcept {
  const char* path = nullptr;
  if (module != nullptr) {
    dl_find_object object;
    if (_dl_find_object(const_cast<void*>(module), &object) != 0 ||
        object.dlfo_map_start != module) {
      set_last_error(error_mod_not_found);
      return 0;
    }
    path = object.dlfo_link_map->l_name;
  }
  // The main program has no name in the loader's list (and a null handle means it, too).
  if (path == nullptr || path[0] == '\0') {
    pthread_once(&executable_path_once, read_executable_path);
    if (executable_path_length == 0) {
      set_last_error(error_mod_not_found);
      return 0;
    }
    return copy_path(executable_path, executable_path_length, buffer, size);
  }
  return copy_path(path, std::strlen(path), buffer, size);
}

}  // namespace kelto::platform
