#include "stacktrace/symbols/dwarf/functions.hpp"

#include <dwarf.h>

#include "common/byte_cursor.hpp"
#include "stacktrace/symbols/dwarf/forms.hpp"

#include <algorithm>
#include <memory>

namespace kelto::stacktrace::symbols::dwarf {
namespace {

// Namespaces nest no deeper in real code; deeper nesting is taken for malformed input.
constexpr int depth_limit = 64;
// Abbreviation codes are small and dense in practice; a table past this is left to libdw.
constexpr std::uint64_t code_limit = 1u << 16;

struct abbreviation {
  // Its attribute specifications, read again from .debug_abbrev for each DIE whose attributes
  // count: most DIEs are stepped over by size, and a copy of every unit's specifications would
  // take more memory than the bytes it copies.
  const unsigned char* specs = nullptr;
  // A table is allocated at its highest code and its entries are written while the process
  // waits for its first answer: small fields keep it to few pages.
  std::uint16_t tag = 0;    // DWARF's tags end at 0xffff
  std::uint16_t count = 0;  // of attribute specifications
  // When every attribute has a size of its own form: their bytes in all, and where the sibling
  // reference lies among them (-1: none) with its size. A DIE of no interest is then stepped
  // over without reading its attributes one by one.
  std::int32_t fixed_size = -1;
  std::int32_t sibling_at = -1;
  std::uint8_t sibling_size = 0;
  bool children = false;
  bool known = false;
  bool has_code = false;  // a low_pc or ranges attribute: a subprogram with code
};

// Whether a range list holds an address; unknown where this reader leaves the list to libdw.
enum class holds_pc { no, yes, unknown };

}  // namespace

class unit_reader {
 public:
  unit_reader(const debug_sections& sections, const unit_layout& layout)
      : sections_(sections),
        layout_(layout),
        forms_{layout.version, layout.address_size, layout.offset_size} {}

  line_status open() {
    if (sections_.info.data == nullptr || sections_.abbrev.data == nullptr) {
      return line_status::unsupported;
    }
    const line_status status = read_header();
    if (status == line_status::found) read_base();
    return status;
  }

  line_status read(std::vector<function_code>& out, std::vector<std::uint64_t>& ranged) {
    out_ = &out;
    ranged_ = &ranged;
    status_ = line_status::found;
    byte_cursor c{sections_.info.data + layout_.die, unit_end_};
    const abbreviation* unit = next_abbreviation(c);
    if (unit == nullptr) return failed(c);
    die_info ignored;
    if (!read_attributes(c, *unit, ignored)) return failed(c);
    if (unit->children) walk(c, 0, true);
    return status_;
  }

  // The inlined calls under the DIE at `scope` that hold pc, outermost first: at each level the
  // first inlined call or lexical block that holds it, then its children.
  line_status inlined(std::uint64_t scope, std::uint64_t pc, const covers_test& covers,
                      std::vector<std::uint64_t>& chain) {
    status_ = line_status::found;
    const std::uint64_t unit_size = static_cast<std::uint64_t>(unit_end_ - unit_start_);
    const std::uint64_t unit_offset = static_cast<std::uint64_t>(unit_start_ - sections_.info.data);
    if (scope < unit_offset || scope - unit_offset >= unit_size) return line_status::unsupported;
    byte_cursor c{sections_.info.data + scope, unit_end_};
    const abbreviation* a = next_abbreviation(c);
    if (a == nullptr) return failed(c);
    die_info ignored;
    if (!read_attributes(c, *a, ignored)) return failed(c);
    if (!a->children) return line_status::found;
    for (;;) {
      const std::uint64_t offset = static_cast<std::uint64_t>(c.at - sections_.info.data);
      a = next_abbreviation(c);
      if (a == nullptr) return c.ok ? line_status::found : failed(c);  // no child holds pc
      die_info die;
      const bool block = a->tag == DW_TAG_inlined_subroutine || a->tag == DW_TAG_lexical_block;
      if (block || a->fixed_size < 0) {
        if (!read_attributes(c, *a, die)) return failed(c);
      } else if (!skip_fixed(c, *a, die)) {
        return failed(c);
      }
      if (block) {
        bool holds = false;
        // A block of several ranges (an inlined call split into hot and cold code): its list
        // read here where it is one this reader knows, libdw asked only about the others.
        const holds_pc in_list = listed(die) ? list_holds(die.ranges, pc) : holds_pc::unknown;
        if (in_list != holds_pc::unknown) {
          holds = in_list == holds_pc::yes;
        } else if (die.needs_libdw || (die.has_low && !die.has_high)) {
          holds = covers(offset);
        } else if (die.has_low) {
          const std::uint64_t high = die.high_is_offset ? die.low + die.high : die.high;
          holds = die.low <= pc && pc < high;
        }
        if (holds) {
          if (a->tag == DW_TAG_inlined_subroutine) chain.push_back(offset);
          if (!a->children) return line_status::found;
          continue;  // on with its children
        }
      }
      if (!a->children) continue;
      if (!skip_children(c, die)) return failed(c);
      if (status_ != line_status::found) return status_;
    }
  }

 private:
  struct die_info {
    std::uint64_t sibling = 0;
    bool has_sibling = false;
    std::uint64_t low = 0;
    bool has_low = false;
    std::uint64_t high = 0;
    bool high_is_offset = false;
    bool has_high = false;
    bool needs_libdw = false;
    bool odd_pc = false;  // a low_pc or high_pc this reader does not decode
    std::uint64_t ranges = 0;
    bool has_ranges = false;  // a section offset of its range list
  };

  line_status failed(const byte_cursor& c) {
    if (status_ == line_status::found)
      status_ = c.ok ? line_status::unsupported : line_status::none;
    return status_;
  }

  line_status read_header() {
    const std::uint16_t version = layout_.version;
    const bool dwarf64 = layout_.offset_size == 8;
    if (version < 2 || version > 5 || (layout_.offset_size != 4 && !dwarf64) ||
        (layout_.address_size != 4 && layout_.address_size != 8)) {
      return line_status::unsupported;
    }
    // The header just before the unit's DIE, read back to check the layout libdw reported.
    const std::uint64_t size = (dwarf64 ? 12u : 4u) + 2 + 1 + layout_.offset_size + (version >= 5);
    if (layout_.die < size || layout_.die > sections_.info.size) return line_status::unsupported;
    const unsigned char* start = sections_.info.data + layout_.die - size;
    byte_cursor c{start, sections_.info.data + sections_.info.size};
    std::uint64_t length = c.fixed(4);
    if (dwarf64) {
      if (length != 0xffffffffu) return line_status::unsupported;
      length = c.fixed(8);
    }
    if (!c.ok || length > c.left()) return line_status::unsupported;
    unit_end_ = c.at + length;
    c.end = unit_end_;  // the header and the unit's DIE lie inside the unit
    if (c.fixed(2) != version) return line_status::unsupported;
    std::uint64_t abbrev_offset = 0;
    std::uint64_t address_size = 0;
    if (version >= 5) {
      const std::uint64_t type = c.fixed(1);
      if (type != 1 && type != 3) return line_status::unsupported;  // compile and partial units
      address_size = c.fixed(1);
      abbrev_offset = c.fixed(layout_.offset_size);
    } else {
      abbrev_offset = c.fixed(layout_.offset_size);
      address_size = c.fixed(1);
    }
    if (!c.ok || address_size != layout_.address_size || c.at != start + size) {
      return line_status::unsupported;
    }
    unit_start_ = start;
    return read_abbreviations(abbrev_offset);
  }

  line_status read_abbreviations(std::uint64_t offset) {
    if (offset >= sections_.abbrev.size) return line_status::none;
    // The unit's table runs from its offset to its null entry, not to the end of the section (a
    // section holds the tables of every unit). A first pass finds its highest code, so that the
    // table is allocated once at its size.
    const byte_cursor table{sections_.abbrev.data + offset,
                            sections_.abbrev.data + sections_.abbrev.size};
    std::uint64_t highest = 0;
    for (byte_cursor c = table;;) {
      const std::uint64_t code = c.uleb();
      if (!c.ok) return line_status::none;
      if (code == 0) break;
      if (code >= code_limit) return line_status::unsupported;
      highest = std::max(highest, code);
      if (c.uleb() > 0xffff) return line_status::unsupported;  // no DWARF tag
      c.skip(1);
      for (std::uint64_t count = 0;; ++count) {
        const std::uint64_t name = c.uleb();
        const std::uint64_t form = c.uleb();
        if (!c.ok) return line_status::none;
        if (name == 0 && form == 0) break;
        if (count == 0xffff) return line_status::unsupported;
        if (form == DW_FORM_implicit_const) c.sleb();
      }
    }
    abbreviations_.resize(highest + 1);
    for (byte_cursor c = table;;) {
      const std::uint64_t code = c.uleb();
      if (code == 0) return line_status::found;
      abbreviation& a = abbreviations_[code];
      if (a.known) return line_status::none;  // a code defined twice
      a.known = true;
      a.tag = static_cast<std::uint16_t>(c.uleb());
      a.children = c.fixed(1) != 0;
      a.specs = c.at;
      int size = 0;  // -1 once a value's size depends on the value
      for (;;) {
        const std::uint64_t name = c.uleb();
        const std::uint64_t form = c.uleb();
        if (name == 0 && form == 0) break;
        if (form == DW_FORM_implicit_const) c.sleb();
        ++a.count;
        if (name == DW_AT_low_pc || name == DW_AT_ranges) a.has_code = true;
        if (size < 0) continue;
        const int n = form_size(form, forms_);
        if (n < 0 || (name == DW_AT_sibling && (form < DW_FORM_ref1 || form > DW_FORM_ref8))) {
          size = -1;  // the sibling is followed only through ref1 to ref8
          continue;
        }
        if (name == DW_AT_sibling) {
          a.sibling_at = size;
          a.sibling_size = static_cast<std::uint8_t>(n);
        }
        size += n;
      }
      a.fixed_size = size;
      if (size < 0) a.sibling_at = -1;
    }
  }

  // The base address of the unit's range lists: its DIE's low_pc, where that is an address.
  // Without it (no low_pc, or an indexed one) the lists are left to libdw.
  void read_base() {
    byte_cursor c{sections_.info.data + layout_.die, unit_end_};
    const abbreviation* unit = next_abbreviation(c);
    die_info die;
    if (unit != nullptr && read_attributes(c, *unit, die) && die.has_low) {
      base_ = die.low;
      base_known_ = true;
    }
    status_ = line_status::found;
  }

  // The ranges of the list at `offset` in their order, as dwarf_ranges() gives them (empty ones
  // too), each passed to take(begin, end) until it returns true. found once the list ended or
  // take() stopped it; unsupported for a list of indexed addresses, or a malformed one: libdw
  // then reads it.
  template <typename Take>
  line_status read_list(std::uint64_t offset, Take take) const {
    if (!base_known_ || layout_.address_size != 8) return line_status::unsupported;
    const bytes& section = layout_.version >= 5 ? sections_.rnglists : sections_.ranges;
    if (section.data == nullptr || offset >= section.size) return line_status::unsupported;
    byte_cursor c{section.data + offset, section.data + section.size};
    std::uint64_t base = base_;
    for (;;) {
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      if (layout_.version < 5) {
        begin = c.fixed(8);
        end = c.fixed(8);
        if (!c.ok) return line_status::unsupported;
        if (begin == 0 && end == 0) return line_status::found;
        if (begin == ~std::uint64_t{0}) {
          if (end == ~std::uint64_t{0}) return line_status::unsupported;
          base = end;  // a base address selection
          continue;
        }
        begin += base;
        end += base;
      } else {
        switch (c.fixed(1)) {
          case DW_RLE_end_of_list:
            return c.ok ? line_status::found : line_status::unsupported;
          case DW_RLE_base_address:
            base = c.fixed(8);
            continue;
          case DW_RLE_offset_pair:
            begin = base + c.uleb();
            end = base + c.uleb();
            break;
          case DW_RLE_start_end:
            begin = c.fixed(8);
            end = c.fixed(8);
            break;
          case DW_RLE_start_length:
            begin = c.fixed(8);
            end = begin + c.uleb();
            break;
          default:
            return line_status::unsupported;
        }
        if (!c.ok) return line_status::unsupported;
      }
      if (take(begin, end)) return line_status::found;
    }
  }

  // Whether a DIE's range list is one read_list() may take: the DIE has no low_pc or high_pc
  // that libdw would take first.
  static bool listed(const die_info& die) {
    return die.has_ranges && !die.has_low && !die.has_high && !die.odd_pc;
  }

  // Whether the range list at `offset` holds pc, as dwarf_haspc() tells.
  holds_pc list_holds(std::uint64_t offset, std::uint64_t pc) const {
    bool held = false;
    const line_status status =
        read_list(offset, [pc, &held](std::uint64_t begin, std::uint64_t end) {
          held = begin <= pc && pc < end;
          return held;
        });
    if (status != line_status::found) return holds_pc::unknown;
    return held ? holds_pc::yes : holds_pc::no;
  }

  // The code of a subprogram of several ranges, from its list where read_list() takes it.
  bool add_listed(const die_info& die, std::uint64_t offset) {
    if (!listed(die)) return false;
    const std::size_t before = out_->size();
    const line_status status =
        read_list(die.ranges, [this, offset](std::uint64_t begin, std::uint64_t end) {
          out_->push_back(function_code{begin, end, offset});
          return false;
        });
    if (status == line_status::found) return true;
    out_->resize(before);  // libdw reads it whole
    return false;
  }

  // The abbreviation of the DIE at c, or null at the end of a list of siblings (code 0, with
  // c.ok) or on a fault (c.ok false, or an unknown code: status_ set).
  const abbreviation* next_abbreviation(byte_cursor& c) {
    const std::uint64_t code = c.uleb();
    if (!c.ok || code == 0) return nullptr;
    if (code >= abbreviations_.size() || !abbreviations_[code].known) {
      c.fail();
      return nullptr;
    }
    return &abbreviations_[code];
  }

  bool read_attributes(byte_cursor& c, const abbreviation& a, die_info& die) {
    // The specifications were read to their end once already: they lie inside the section.
    byte_cursor spec{a.specs, sections_.abbrev.data + sections_.abbrev.size};
    for (std::size_t i = 0; i < a.count; ++i) {
      const std::uint64_t name = spec.uleb();
      const std::uint64_t form = spec.uleb();
      const std::int64_t implicit = form == DW_FORM_implicit_const ? spec.sleb() : 0;
      form_value v;
      const form_read read = read_form(c, form, forms_, implicit, v);
      if (read != form_read::ok) {
        if (read == form_read::unsupported) status_ = line_status::unsupported;
        return false;
      }
      switch (name) {
        case DW_AT_sibling:
          // Only a reference inside the unit can be followed here.
          die.has_sibling = v.kind == form_kind::reference;
          die.sibling = v.number;
          break;
        case DW_AT_low_pc:
          if (v.kind == form_kind::address) {
            die.low = v.number;
            die.has_low = true;
          } else {
            die.needs_libdw = true;
            die.odd_pc = true;
          }
          break;
        case DW_AT_high_pc:
          if (v.kind == form_kind::address || v.kind == form_kind::constant ||
              v.kind == form_kind::implicit_constant) {
            die.high = v.number;
            die.high_is_offset = v.kind != form_kind::address;
            die.has_high = true;
          } else {
            die.needs_libdw = true;
            die.odd_pc = true;
          }
          break;
        case DW_AT_ranges:
          die.needs_libdw = true;
          die.ranges = v.number;
          die.has_ranges = v.kind == form_kind::section_offset;
          break;
        default:
          break;
      }
    }
    return true;
  }

  // Steps over a DIE whose attributes all have sizes of their own forms, reading only its
  // sibling reference.
  bool skip_fixed(byte_cursor& c, const abbreviation& a, die_info& die) {
    if (a.sibling_at >= 0 && c.has(static_cast<std::uint64_t>(a.sibling_at))) {
      byte_cursor sibling{c.at + a.sibling_at, c.end};
      die.sibling = sibling.fixed(static_cast<unsigned>(a.sibling_size));
      die.has_sibling = sibling.ok;
    }
    c.skip(static_cast<std::uint64_t>(a.fixed_size));
    return c.ok;
  }

  // Steps over the children of a DIE whose attributes c has just passed.
  bool skip_children(byte_cursor& c, const die_info& die, int depth = 0) {
    if (die.has_sibling) {
      // Forward only and inside the unit: a reference back would walk for ever.
      const unsigned char* next = unit_start_ + die.sibling;
      if (die.sibling >= static_cast<std::uint64_t>(unit_end_ - unit_start_) || next <= c.at) {
        c.fail();
        return false;
      }
      c.at = next;  // the entry after this DIE's children, in this same list
      return true;
    }
    walk(c, depth + 1, false);
    return c.ok;
  }

  // The children from c on, to the null entry that ends them. `record`: the functions among them
  // count (the unit's and its namespaces' children); else they are only stepped over.
  void walk(byte_cursor& c, int depth, bool record) {
    if (depth > depth_limit) {
      c.fail();
      return;
    }
    while (status_ == line_status::found) {
      if (depth == 0 && c.at == c.end) return;  // a unit that ends without its last null entry
      const std::uint64_t offset = static_cast<std::uint64_t>(c.at - sections_.info.data);
      const abbreviation* a = next_abbreviation(c);
      if (a == nullptr) {
        if (!c.ok) failed(c);
        return;  // the end of this list
      }
      die_info die;
      // Declarations and abstract instances, most subprograms of a unit, have no code to read.
      const bool wanted =
          record && ((a->tag == DW_TAG_subprogram && a->has_code) || a->tag == DW_TAG_namespace);
      if (!wanted && a->fixed_size >= 0) {
        if (!skip_fixed(c, *a, die)) {
          failed(c);
          return;
        }
      } else if (!read_attributes(c, *a, die)) {
        failed(c);
        return;
      }
      if (record && a->tag == DW_TAG_subprogram && (die.has_low || die.needs_libdw)) {
        if (die.needs_libdw || !die.has_high) {
          if (!add_listed(die, offset)) ranged_->push_back(offset);
        } else {
          const std::uint64_t high = die.high_is_offset ? die.low + die.high : die.high;
          out_->push_back(function_code{die.low, high, offset});
        }
      }
      if (!a->children) continue;
      if (record && a->tag == DW_TAG_namespace) {
        walk(c, depth + 1, true);
      } else if (!skip_children(c, die, depth)) {
        failed(c);
        return;
      }
      if (!c.ok) {
        failed(c);
        return;
      }
    }
  }

  const debug_sections sections_;
  const unit_layout layout_;
  const form_layout forms_;
  std::vector<function_code>* out_ = nullptr;
  std::vector<std::uint64_t>* ranged_ = nullptr;
  const unsigned char* unit_start_ = nullptr;
  const unsigned char* unit_end_ = nullptr;
  std::vector<abbreviation> abbreviations_;
  std::uint64_t base_ = 0;
  bool base_known_ = false;
  line_status status_ = line_status::found;
};

line_status unit_functions(const debug_sections& sections, const unit_layout& layout,
                           std::vector<function_code>& out, std::vector<std::uint64_t>& ranged) {
  unit_dies dies;
  line_status status = dies.open(sections, layout);
  if (status == line_status::found) status = dies.functions(out, ranged);
  return status;
}

unit_dies::unit_dies() = default;
unit_dies::~unit_dies() = default;

line_status unit_dies::open(const debug_sections& sections, const unit_layout& layout) {
  reader_ = std::make_unique<unit_reader>(sections, layout);
  const line_status status = reader_->open();
  if (status != line_status::found) reader_.reset();
  return status;
}

line_status unit_dies::functions(std::vector<function_code>& out,
                                 std::vector<std::uint64_t>& ranged) {
  if (reader_ == nullptr) return line_status::unsupported;
  const line_status status = reader_->read(out, ranged);
  if (status != line_status::found) {
    out.clear();
    ranged.clear();
  }
  return status;
}

line_status unit_dies::inlined_at(std::uint64_t scope, std::uint64_t pc, const covers_test& covers,
                                  std::vector<std::uint64_t>& chain) {
  if (reader_ == nullptr) return line_status::unsupported;
  const line_status status = reader_->inlined(scope, pc, covers, chain);
  if (status != line_status::found) chain.clear();
  return status;
}

}  // namespace kelto::stacktrace::symbols::dwarf
