#include "platform/stack.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

#include <cstddef>
#include <cstring>
#include <exception>

#include "common/byte_cursor.hpp"
#include "common/compiler.hpp"
#include "platform/error.hpp"
#include "platform/linux/loader_counts.hpp"
#include "platform/thread.hpp"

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
  int interrupted = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &interrupted);
  if (ip == 0) return _URC_END_OF_STACK;
  // A frame that a signal interrupted holds the address of the instruction it stopped at, not a
  // return address after a call. Stored one byte on, it reads as every other frame does: the
  // byte before it is the code to describe (a frame is one address, with no room for a mark).
  if (interrupted != 0) ++ip;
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
// information and kept in a process-wide table of single words; later captures, on any thread,
// only load and add, and ask the loader whether modules came or went only when they meet a module
// that can be unloaded. Anything beyond the plain rules compilers write for ordinary functions
// (signal frames, expressions, realigned stacks) sends the whole capture to the unwinder above.

constexpr int reg_rbp = 6;
constexpr int reg_rsp = 7;
constexpr int reg_ra = 16;

struct frame_rule {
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

// A slot holds one return address and its rule in a single word, so that threads share the table
// without locks and never see half an entry. The slot is chosen by the address's low twelve bits
// and the word keeps the bits above them (plus one, so that an empty slot matches nothing) over
// the rule's 29 bits, laid out so that a walk needs few operations per frame:
//   bit 0     not a plain rule: the caller is not walked here (bit 1 clear: there is none;
//             bit 1 set: the unwinder must walk the stack)
//   bit 1     plain rule: the CFA is rbp + offset, not rsp + offset
//   bit 2     plain rule: rbp was saved
//   bits 3-16 CFA offset in bytes (a multiple of 8)
//   bits 17-27 distance in 8-byte units below the CFA of the saved rbp
//   bit 28    the address lies in a module that may be unloaded while this library stays
// The return address is always just below the CFA in such a rule. A rule that does not fit, or
// whose address lies in no loaded module (code made at run time), is read again each time its
// address is walked.
constexpr unsigned rule_bits = 29;
constexpr std::size_t rule_slots = 4096;
constexpr std::uintptr_t cacheable_end = std::uintptr_t{1} << 47;
constexpr std::uint64_t rule_not_plain = 1, rule_cfa_rbp = 2, rule_rbp_saved = 4;
constexpr std::uint64_t rule_cfa_offset_mask = 0x1FFF8;
constexpr unsigned rule_rbp_shift = 17;
constexpr std::uint64_t rule_rbp_mask = 0x7FF;
constexpr std::uint64_t rule_volatile = std::uint64_t{1} << 28;
alignas(64) std::uint64_t rule_table[rule_slots];
// The loader's count of modules loaded plus unloaded when the table was last emptied; any change
// may have put other code at an address of a volatile rule.
std::uint64_t table_load_events = 0;

KELTO_ALWAYS_INLINE std::uint64_t* rule_slot(std::uintptr_t ip) {
  return &rule_table[ip & (rule_slots - 1)];
}
KELTO_ALWAYS_INLINE std::uint64_t rule_key(std::uintptr_t ip) { return (ip >> 12) + 1; }

// The rule as table bits, or 0 when it does not fit.
std::uint64_t pack_rule(const frame_rule& rule) {
  if (rule.kind == rule_outermost) return rule_not_plain;
  if (rule.kind == rule_unsupported) return rule_not_plain | rule_cfa_rbp;
  if (rule.ra_offset != -8 || rule.cfa_offset < 0 || rule.cfa_offset % 8 != 0 ||
      static_cast<std::uint64_t>(rule.cfa_offset) > rule_cfa_offset_mask) {
    return 0;
  }
  std::uint64_t word = static_cast<std::uint64_t>(rule.cfa_offset);
  if (rule.cfa_register == reg_rbp) word |= rule_cfa_rbp;
  if (rule.kind == rule_plain_rbp) {
    if (rule.rbp_offset >= 0 || rule.rbp_offset % 8 != 0 ||
        static_cast<std::uint64_t>(-rule.rbp_offset / 8) > rule_rbp_mask) {
      return 0;
    }
    word |= rule_rbp_saved | static_cast<std::uint64_t>(-rule.rbp_offset / 8) << rule_rbp_shift;
  }
  return word;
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
bool run_cfa(byte_cursor c, std::uintptr_t& loc, std::uintptr_t target, std::uintptr_t code_align,
             std::intptr_t data_align, cfa_state& state, const cfa_state& initial) {
  cfa_state remembered[8];
  int depth = 0;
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
  while (c.at < c.end && loc < target) {
    const std::uint8_t op = *c.at++;
    const std::uint8_t high = op & 0xC0, low = op & 0x3F;
    if (high == 0x40) {  // DW_CFA_advance_loc
      loc += low * code_align;
      continue;
    }
    if (high == 0x80) {  // DW_CFA_offset
      const std::intptr_t offset = static_cast<std::intptr_t>(c.uleb()) * data_align;
      if (!c.ok || !set_offset(low, offset)) return false;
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
        loc += c.fixed(1) * code_align;
        break;
      case 0x03:  // advance_loc2
        loc += c.fixed(2) * code_align;
        break;
      case 0x04:  // advance_loc4
        loc += c.fixed(4) * code_align;
        break;
      case 0x05: {  // offset_extended
        const std::uintptr_t reg = c.uleb();
        const std::intptr_t offset = static_cast<std::intptr_t>(c.uleb()) * data_align;
        if (!c.ok || !set_offset(reg, offset)) return false;
        break;
      }
      case 0x11: {  // offset_extended_sf
        const std::uintptr_t reg = c.uleb();
        const std::intptr_t offset = c.sleb() * data_align;
        if (!c.ok || !set_offset(reg, offset)) return false;
        break;
      }
      case 0x06:  // restore_extended
        restore(c.uleb());
        break;
      case 0x07: {  // undefined
        const std::uintptr_t reg = c.uleb();
        if (reg == reg_ra) {
          state.ra_undefined = true;
          state.ra_saved = false;
        } else if (reg == reg_rbp || reg == reg_rsp) {
          return false;
        }
        break;
      }
      case 0x08: {  // same_value
        const std::uintptr_t reg = c.uleb();
        if (reg == reg_rbp) state.rbp_saved = false;
        if (reg == reg_ra) return false;
        break;
      }
      case 0x09: {  // register
        const std::uintptr_t reg = c.uleb();
        c.skip_leb();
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
        state.cfa_register = static_cast<int>(c.uleb());
        state.cfa_offset = static_cast<std::intptr_t>(c.uleb());
        break;
      case 0x12:  // def_cfa_sf
        state.cfa_register = static_cast<int>(c.uleb());
        state.cfa_offset = c.sleb() * data_align;
        break;
      case 0x0D:  // def_cfa_register
        state.cfa_register = static_cast<int>(c.uleb());
        break;
      case 0x0E:  // def_cfa_offset
        state.cfa_offset = static_cast<std::intptr_t>(c.uleb());
        break;
      case 0x13:  // def_cfa_offset_sf
        state.cfa_offset = c.sleb() * data_align;
        break;
      case 0x2E:  // GNU_args_size: only landing pads use it
        c.skip_leb();
        break;
      default:  // expressions, set_loc, val_offset, vendor operations
        return false;
    }
    if (!c.ok) return false;
    if (state.cfa_register != reg_rsp && state.cfa_register != reg_rbp) return false;
  }
  return true;
}

// The rule for the frame that returns to `ip`, from the module's call-frame information.
frame_rule read_rule(std::uintptr_t ip) {
  frame_rule rule;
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
  byte_cursor c{cie + 8, cie_end};  // past the length and the CIE id
  const std::uint64_t version = c.fixed(1);
  if (version != 1 && version != 3) return rule;
  std::size_t augmentation_length = 0;
  const char* augmentation = c.text(&augmentation_length);
  const std::uintptr_t code_align = c.uleb();
  const std::intptr_t data_align = c.sleb();
  const std::uintptr_t ra_column = version == 1 ? c.fixed(1) : c.uleb();
  if (!c.ok || ra_column != reg_ra) return rule;
  std::uint8_t fde_encoding = 0;
  if (augmentation[0] == 'z') {
    const std::uintptr_t data_length = c.uleb();
    if (!c.has(data_length)) return rule;
    byte_cursor data{c.at, c.at + data_length};
    c.skip(data_length);
    for (std::size_t i = 1; i < augmentation_length; ++i) {
      switch (augmentation[i]) {
        case 'R':
          fde_encoding = static_cast<std::uint8_t>(data.fixed(1));
          break;
        case 'L':
          data.skip(1);
          break;
        case 'P': {
          const auto encoding = static_cast<std::uint8_t>(data.fixed(1));
          const std::size_t size = encoded_size(encoding);
          if (size == 0 || (encoding & 0x70) == 0x50) return rule;
          data.skip(size);
          break;
        }
        default:  // 'S' (signal frames) and anything newer
          return rule;
      }
    }
    if (!data.ok) return rule;
  } else if (augmentation_length != 0) {
    return rule;
  }
  const std::size_t pointer_size = encoded_size(fde_encoding);
  if (pointer_size == 0) return rule;

  cfa_state state;
  std::uintptr_t loc = reinterpret_cast<std::uintptr_t>(bases.func);
  const cfa_state empty;
  // The CIE's instructions hold for the whole function (the location does not move in them).
  std::uintptr_t cie_loc = 0;
  if (!run_cfa(c, cie_loc, ~std::uintptr_t{0}, code_align, data_align, state, empty)) {
    return rule;
  }
  const cfa_state initial = state;
  byte_cursor f{fde + 8, fde_end};  // past the length and the CIE pointer
  f.skip(2 * pointer_size);         // the start and the range
  if (augmentation[0] == 'z') f.skip(f.uleb());
  if (!f.ok) return rule;
  if (!run_cfa(f, loc, ip, code_align, data_align, state, initial)) return rule;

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

// Empties the table when a module came or went since it was last emptied, and tells the count
// the table now holds for. False when the loader does not tell its counts: the table cannot be
// trusted then.
bool table_current(std::uint64_t& load_events) {
  const loader_counts counts = read_loader_counts();
  if (!counts.known) return false;
  // Both counts only grow, so their sum changes whenever either does.
  const std::uint64_t events = counts.adds + counts.subs;
  if (compiler::atomic_load(&table_load_events, std::memory_order_acquire) != events) {
    // Emptied before the new count is published: whoever then sees the count finds no rule
    // older than the change. A rule stored meanwhile is read from the module that holds its
    // address now, which stays loaded while its code is on a stack.
    for (std::uint64_t& slot : rule_table)
      compiler::atomic_store(&slot, 0, std::memory_order_relaxed);
    compiler::atomic_store(&table_load_events, events, std::memory_order_release);
  }
  load_events = events;
  return true;
}

// Modules that stay loaded as long as this library does, and so as long as the table: the main
// program, this library, and the modules that define symbols it is bound to (the loader keeps
// those while it is loaded). A rule for an address in them never goes stale, and a walk that
// meets no other module needs no word from the loader.
struct permanent_modules {
  std::uintptr_t start[6];
  std::uintptr_t end[6];
  int count = 0;
};
permanent_modules permanent;
pthread_once_t permanent_once = PTHREAD_ONCE_INIT;

void find_permanent_modules() {
  const void* const members[] = {
      reinterpret_cast<const void*>(getauxval(AT_ENTRY)),        // the main program
      reinterpret_cast<const void*>(&capture_stack_back_trace),  // this library
      reinterpret_cast<const void*>(&dl_iterate_phdr),           // the C library
      reinterpret_cast<const void*>(&_dl_find_object),           // the loader
      reinterpret_cast<const void*>(&_Unwind_Backtrace),         // the unwinder's library
      reinterpret_cast<const void*>(&std::terminate),            // the C++ run-time
  };
  for (const void* member : members) {
    dl_find_object object;
    if (member == nullptr || _dl_find_object(const_cast<void*>(member), &object) != 0) continue;
    permanent.start[permanent.count] = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
    permanent.end[permanent.count] = reinterpret_cast<std::uintptr_t>(object.dlfo_map_end);
    ++permanent.count;
  }
}

// The rule for `ip` from its module, kept in its slot when it fits and a module holds `ip`.
KELTO_NOINLINE frame_rule learn_rule(std::uintptr_t ip) {
  const frame_rule rule = read_rule(ip);
  std::uint64_t bits = pack_rule(rule);
  dl_find_object object;
  if (bits == 0 || ip >= cacheable_end ||
      _dl_find_object(reinterpret_cast<void*>(ip - 1), &object) != 0) {
    return rule;
  }
  pthread_once(&permanent_once, find_permanent_modules);
  bits |= rule_volatile;
  const auto start = reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
  for (int i = 0; i < permanent.count; ++i) {
    if (start == permanent.start[i] && ip - 1 < permanent.end[i]) bits &= ~rule_volatile;
  }
  compiler::atomic_store(rule_slot(ip), rule_key(ip) << rule_bits | bits,
                         std::memory_order_relaxed);
  return rule;
}

// What the thread's last walks met at each depth, as a guess for the next one: the return
// address (bits 17-63) and its plain rule in short form, one word each so that a capture in a
// signal handler cannot leave half of one behind.
//   bit 0 rbp was saved; bit 1 the CFA is rbp + offset; bit 2 the rule is volatile;
//   bits 3-13 CFA offset in bytes; bits 14-16 distance in 8-byte units below the CFA of the
//   saved rbp
// A guess that matches the return address found on the stack is that address's rule (both were
// read while the same modules were loaded), so the walk goes on from it without waiting for the
// table: the stack loads of consecutive frames no longer wait on each other.
constexpr std::size_t guess_depth = 64;
constexpr unsigned guess_ip_shift = 17;
constexpr std::uint64_t guess_rbp_saved = 1, guess_cfa_rbp = 2, guess_volatile = 4;
constexpr std::uint64_t guess_cfa_offset_mask = 0x3FF8;
constexpr unsigned guess_rbp_shift = 14;
struct walk_guesses {
  std::uint64_t load_events = 0;  // the loader's count the guesses were read under
  std::uint64_t frames[guess_depth] = {};
};
thread_local walk_guesses tls_guesses;

// A table rule in short form for the depth's guess; 0 when it has none.
std::uint64_t guess_of(std::uintptr_t ip, std::uint64_t word) {
  if (ip >= cacheable_end || (word & rule_not_plain) != 0) return 0;
  const std::uint64_t cfa_offset = word & rule_cfa_offset_mask;
  const std::uint64_t rbp_units = word >> rule_rbp_shift & rule_rbp_mask;
  if (cfa_offset > guess_cfa_offset_mask || rbp_units > 7) return 0;
  std::uint64_t guess = std::uint64_t{ip} << guess_ip_shift | cfa_offset;
  if (word & rule_cfa_rbp) guess |= guess_cfa_rbp;
  if (word & rule_volatile) guess |= guess_volatile;
  if (word & rule_rbp_saved) guess |= guess_rbp_saved | rbp_units << guess_rbp_shift;
  return guess;
}

// Out of line, so that the walk holds the address in a register: inline, the compiler asks for it
// again in every round.
KELTO_NOINLINE walk_guesses* thread_guesses() { return &tls_guesses; }

// The registers of one frame while the stack is walked.
struct walk_state {
  std::uintptr_t rip;
  std::uintptr_t rsp;
  std::uintptr_t rbp;
};
enum step_result { step_next, step_end, step_unwinder };

// Moves from the frame that returns to `rip` to its caller's, by the rule in `word` (table bits).
KELTO_ALWAYS_INLINE step_result step_by_table(walk_state& s, std::uint64_t word) {
  if (KELTO_UNLIKELY(word & rule_not_plain)) return word & rule_cfa_rbp ? step_unwinder : step_end;
  const std::uintptr_t cfa =
      ((word & rule_cfa_rbp) != 0 ? s.rbp : s.rsp) + (word & rule_cfa_offset_mask);
  s.rip = reinterpret_cast<const std::uintptr_t*>(cfa)[-1];
  if (word & rule_rbp_saved) {
    s.rbp = reinterpret_cast<const std::uintptr_t*>(
        cfa)[-static_cast<std::intptr_t>(word >> rule_rbp_shift & rule_rbp_mask)];
  }
  s.rsp = cfa;
  return s.rip != 0 ? step_next : step_end;
}

// The same for a rule the table does not hold (and learns now, when it fits). It takes and gives
// the registers by value: the walk keeps them in registers, never in memory.
struct learnt_step {
  walk_state state;
  step_result result;
};
KELTO_NOINLINE learnt_step step_by_learning(walk_state s) {
  const learnt_step end{s, step_end};
  const learnt_step unwinder{s, step_unwinder};
  const frame_rule rule = learn_rule(s.rip);
  if (rule.kind == rule_outermost) return end;
  if (rule.kind == rule_unsupported) return unwinder;
  const std::uintptr_t cfa = (rule.cfa_register == reg_rbp ? s.rbp : s.rsp) + rule.cfa_offset;
  s.rip = *reinterpret_cast<const std::uintptr_t*>(cfa + rule.ra_offset);
  if (rule.kind == rule_plain_rbp) {
    s.rbp = *reinterpret_cast<const std::uintptr_t*>(cfa + rule.rbp_offset);
  }
  s.rsp = cfa;
  return {s, s.rip != 0 ? step_next : step_end};
}

// A walk's knowledge of the loader: until it has asked for the loader's count, it may follow
// permanent rules only.
struct walk_check {
  walk_guesses* guesses;
  std::uint64_t guess_mask;  // the guess bits that must match: the address, and the volatile bit
                             // until the count is asked
  bool asked;
};
constexpr std::uint64_t guess_ip_mask = ~std::uint64_t{0} << guess_ip_shift;

// Asks the loader for its count, empties the table and the thread's guesses if any module came
// or went since they were filled. False when the loader does not tell its count.
KELTO_NOINLINE bool ask_loader(walk_check& check) {
  std::uint64_t load_events;
  if (!table_current(load_events)) return false;
  walk_guesses* guesses = check.guesses;
  if (guesses->load_events != load_events) {
    for (std::uint64_t& guess : guesses->frames) guess = 0;
    guesses->load_events = load_events;
  }
  check.guess_mask = guess_ip_mask;
  check.asked = true;
  return true;
}

// One frame up. `guess` is this depth's guess, or null past the depths the thread remembers.
KELTO_ALWAYS_INLINE step_result step(walk_state& s, std::uint64_t* guess, walk_check& check) {
  if (KELTO_LIKELY(guess != nullptr)) {
    const std::uint64_t g = *guess;
    if (KELTO_LIKELY(((g ^ std::uint64_t{s.rip} << guess_ip_shift) & check.guess_mask) == 0)) {
      const std::uintptr_t cfa =
          ((g & guess_cfa_rbp) != 0 ? s.rbp : s.rsp) + (g & guess_cfa_offset_mask);
      s.rip = reinterpret_cast<const std::uintptr_t*>(cfa)[-1];
      if (g & guess_rbp_saved) {
        s.rbp = reinterpret_cast<const std::uintptr_t*>(
            cfa)[-static_cast<std::intptr_t>(g >> guess_rbp_shift & 7)];
      }
      s.rsp = cfa;
      return s.rip != 0 ? step_next : step_end;
    }
  }
  std::uint64_t word = compiler::atomic_load(rule_slot(s.rip), std::memory_order_relaxed);
  if ((word >> rule_bits) == rule_key(s.rip) && (word & rule_volatile) != 0 && !check.asked) {
    // A volatile rule is followed only once the loader has said that nothing was unloaded since
    // the table was filled.
    if (!ask_loader(check)) return step_unwinder;
    word = compiler::atomic_load(rule_slot(s.rip), std::memory_order_relaxed);
  }
  if (KELTO_UNLIKELY((word >> rule_bits) != rule_key(s.rip))) {
    const learnt_step learnt = step_by_learning(s);
    s = learnt.state;
    return learnt.result;
  }
  if (guess != nullptr) *guess = guess_of(s.rip, word);
  return step_by_table(s, word);
}

// Walks the stack from the caller of capture_stack_back_trace; -1 when the unwinder must do it.
KELTO_ALWAYS_INLINE int fast_walk(walk_state s, std::uint32_t skip, std::uint32_t count,
                                  const void** frames) {
  walk_check check{thread_guesses(), guess_ip_mask | guess_volatile, false};
  std::uint64_t* guess = check.guesses->frames;
  std::uint64_t* const guess_end = guess + guess_depth;
  auto next_guess = [&]() -> std::uint64_t* { return guess != guess_end ? guess++ : nullptr; };
  if (s.rip == 0) return 0;
  for (; skip > 0; --skip) {
    const step_result r = step(s, next_guess(), check);
    if (r == step_end) return 0;
    if (r == step_unwinder) return -1;
  }
  const void** out = frames;
  const void** const out_end = frames + count;
  for (;;) {
    *out++ = reinterpret_cast<const void*>(s.rip);
    if (out == out_end) break;
    const step_result r = step(s, next_guess(), check);
    if (r == step_end) break;
    if (r == step_unwinder) return -1;
  }
  return static_cast<int>(out - frames);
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
      fast_walk({own[1], reinterpret_cast<std::uintptr_t>(own + 2), own[0]}, skip, wanted, frames);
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

namespace {

// dl_iterate_phdr holds the loader's lock while it walks, and the C library does not reset that
// lock in the child of fork(): a fork while another thread walks would hang the child's next
// walk. Walks and forks take turns through this lock.
pthread_mutex_t walk_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t walk_fork_handlers_once = PTHREAD_ONCE_INIT;

void lock_walks() { pthread_mutex_lock(&walk_lock); }
void unlock_walks() { pthread_mutex_unlock(&walk_lock); }
void register_walk_fork_handlers() { on_fork(lock_walks, unlock_walks, unlock_walks); }

// The loader's name of the module whose first mapped page is `start`, copied while the loader
// holds its lock (dl_iterate_phdr): a name read outside it may be freed by a dlclose meanwhile.
struct module_name_search {
  std::uintptr_t start;
  char* buffer;
  std::uint32_t size;
  std::uint32_t length;
  bool found;
};

int copy_module_name(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<module_name_search*>(data);
  std::uintptr_t lowest = ~std::uintptr_t{0};
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && header.p_vaddr < lowest) lowest = header.p_vaddr;
  }
  if (lowest == ~std::uintptr_t{0}) return 0;
  if (info->dlpi_addr + (lowest & ~(page_size - 1)) != search->start) return 0;
  search->found = true;
  // The main program has no name in the loader's list.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    search->length =
        copy_path(info->dlpi_name, std::strlen(info->dlpi_name), search->buffer, search->size);
  }
  return 1;
}

}  // namespace

std::uint32_t system_module_file_name(const void* module, char* buffer,
                                      std::uint32_t size) noexcept {
  if (module != nullptr) {
    module_name_search search{reinterpret_cast<std::uintptr_t>(module), buffer, size, 0, false};
    pthread_once(&walk_fork_handlers_once, register_walk_fork_handlers);
    lock_walks();
    dl_iterate_phdr(copy_module_name, &search);
    unlock_walks();
    if (!search.found) {
      set_last_error(error_mod_not_found);
      return 0;
    }
    if (search.length != 0) return search.length;
  }
  // The main program (and a null handle means it, too): the loader keeps no name for it.
  pthread_once(&executable_path_once, read_executable_path);
  if (executable_path_length == 0) {
    set_last_error(error_mod_not_found);
    return 0;
  }
  return copy_path(executable_path, executable_path_length, buffer, size);
}

}  // namespace kelto::platform
