// The attribute forms of DWARF 2 to 5 (and GNU's): the size of a value where the form alone gives
// it, and one reader of a value, with the kind of value it is, that the line and unit readers
// share. Each reader takes from a value only the kinds it knows what to do with.
#pragma once

#include <dwarf.h>

#include <cstddef>
#include <cstdint>

#include "common/byte_cursor.hpp"

namespace kelto::stacktrace::symbols::dwarf {

// The sizes a unit or a line program gives its values.
struct form_layout {
  std::uint16_t version = 0;
  std::uint8_t address_size = 0;
  std::uint8_t offset_size = 0;  // 4, or 8 in 64-bit DWARF
};

enum class form_kind : std::uint8_t {
  unknown,             // a form this reader does not know: its size is unknown too
  address,             // addr: the address
  address_index,       // addrx and its fixed sizes: an index into .debug_addr
  constant,            // data1 to data8, udata: the value
  implicit_constant,   // implicit_const: the value the abbreviation holds
  signed_constant,     // sdata: the value, as unsigned bits
  reference,           // ref1 to ref8, ref_udata: an offset inside the unit
  string,              // string: the text, in place
  string_offset,       // strp: an offset into .debug_str
  line_string_offset,  // line_strp: an offset into .debug_line_str
  section_offset,      // sec_offset: an offset into another section (a range list, ...)
  block,               // block, block1 to block4, data16: bytes stepped over
  other,               // any other known form (flags, indexed strings, other sections, references
                       // out of the unit, expressions): stepped over
};

// The size of a form's value where the form alone gives it; -1 where the value tells (or the form
// is unknown).
constexpr int form_size(std::uint64_t form, const form_layout& layout) {
  switch (form) {
    case DW_FORM_addr:
      return layout.address_size;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
      return 1;
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
      return 2;
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
      return 3;
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_ref_sup4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
      return 4;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
      return 8;
    case DW_FORM_data16:
      return 16;
    case DW_FORM_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_line_strp:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
      return layout.offset_size;
    case DW_FORM_ref_addr:
      return layout.version == 2 ? layout.address_size : layout.offset_size;
    case DW_FORM_flag_present:
    case DW_FORM_implicit_const:
      return 0;
    default:
      return -1;
  }
}

struct form_value {
  form_kind kind = form_kind::unknown;
  std::uint64_t number = 0;    // the value, index or offset (0 for what is stepped over)
  const char* text = nullptr;  // a string in place: its bytes, NUL-terminated
  std::size_t size = 0;        // and its length
};

enum class form_read {
  ok,
  malformed,    // the bytes end inside the value, or an indirect form names another
  unsupported,  // a form this reader does not know
};

// Reads the value of `form` at c into v, or steps over it. `implicit` is the abbreviation's value
// of an implicit_const. An indirect form is followed once, with no implicit value. One switch, no
// call: this runs for most attributes of a unit's DIEs. An unknown form leaves v.kind unknown.
inline form_read read_form(byte_cursor& c, std::uint64_t form, const form_layout& layout,
                           std::int64_t implicit, form_value& v) {
  if (form == DW_FORM_indirect) {
    form = c.uleb();
    implicit = 0;
    if (form == DW_FORM_indirect) {
      c.fail();
      return form_read::malformed;
    }
  }
  switch (form) {
    case DW_FORM_addr:
      v.kind = form_kind::address;
      v.number = c.wide(layout.address_size);
      break;
    case DW_FORM_data1:
      v.kind = form_kind::constant;
      v.number = c.fixed(1);
      break;
    case DW_FORM_data2:
      v.kind = form_kind::constant;
      v.number = c.fixed(2);
      break;
    case DW_FORM_data4:
      v.kind = form_kind::constant;
      v.number = c.fixed(4);
      break;
    case DW_FORM_data8:
      v.kind = form_kind::constant;
      v.number = c.fixed(8);
      break;
    case DW_FORM_udata:
      v.kind = form_kind::constant;
      v.number = c.uleb();
      break;
    case DW_FORM_implicit_const:
      v.kind = form_kind::implicit_constant;
      v.number = static_cast<std::uint64_t>(implicit);
      break;
    case DW_FORM_sdata:
      v.kind = form_kind::signed_constant;
      v.number = static_cast<std::uint64_t>(c.sleb());
      break;
    case DW_FORM_ref1:
      v.kind = form_kind::reference;
      v.number = c.fixed(1);
      break;
    case DW_FORM_ref2:
      v.kind = form_kind::reference;
      v.number = c.fixed(2);
      break;
    case DW_FORM_ref4:
      v.kind = form_kind::reference;
      v.number = c.fixed(4);
      break;
    case DW_FORM_ref8:
      v.kind = form_kind::reference;
      v.number = c.fixed(8);
      break;
    case DW_FORM_ref_udata:
      v.kind = form_kind::reference;
      v.number = c.uleb();
      break;
    case DW_FORM_addrx:
    case DW_FORM_GNU_addr_index:
      v.kind = form_kind::address_index;
      v.number = c.uleb();
      break;
    case DW_FORM_addrx1:
      v.kind = form_kind::address_index;
      v.number = c.fixed(1);
      break;
    case DW_FORM_addrx2:
      v.kind = form_kind::address_index;
      v.number = c.fixed(2);
      break;
    case DW_FORM_addrx3:
      v.kind = form_kind::address_index;
      v.number = c.fixed(3);
      break;
    case DW_FORM_addrx4:
      v.kind = form_kind::address_index;
      v.number = c.fixed(4);
      break;
    case DW_FORM_string:
      v.kind = form_kind::string;
      v.text = c.text(&v.size);
      break;
    case DW_FORM_strp:
      v.kind = form_kind::string_offset;
      v.number = c.wide(layout.offset_size);
      break;
    case DW_FORM_line_strp:
      v.kind = form_kind::line_string_offset;
      v.number = c.wide(layout.offset_size);
      break;
    case DW_FORM_sec_offset:
      v.kind = form_kind::section_offset;
      v.number = c.wide(layout.offset_size);
      break;
    case DW_FORM_block:
      v.kind = form_kind::block;
      c.skip(c.uleb());
      break;
    case DW_FORM_block1:
      v.kind = form_kind::block;
      c.skip(c.fixed(1));
      break;
    case DW_FORM_block2:
      v.kind = form_kind::block;
      c.skip(c.fixed(2));
      break;
    case DW_FORM_block4:
      v.kind = form_kind::block;
      c.skip(c.fixed(4));
      break;
    case DW_FORM_data16:
      v.kind = form_kind::block;
      c.skip(16);
      break;
    case DW_FORM_exprloc:
      v.kind = form_kind::other;
      c.skip(c.uleb());
      break;
    case DW_FORM_flag_present:
      v.kind = form_kind::other;
      break;
    case DW_FORM_strx:
    case DW_FORM_GNU_str_index:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
      v.kind = form_kind::other;
      c.skip_leb();
      break;
    case DW_FORM_flag:
    case DW_FORM_strx1:
      v.kind = form_kind::other;
      c.skip(1);
      break;
    case DW_FORM_strx2:
      v.kind = form_kind::other;
      c.skip(2);
      break;
    case DW_FORM_strx3:
      v.kind = form_kind::other;
      c.skip(3);
      break;
    case DW_FORM_strx4:
    case DW_FORM_ref_sup4:
      v.kind = form_kind::other;
      c.skip(4);
      break;
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
      v.kind = form_kind::other;
      c.skip(8);
      break;
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
      v.kind = form_kind::other;
      c.skip(layout.offset_size);
      break;
    case DW_FORM_ref_addr:
      v.kind = form_kind::other;
      c.skip(layout.version == 2 ? layout.address_size : layout.offset_size);
      break;
    default:
      return form_read::unsupported;
  }
  return c.ok ? form_read::ok : form_read::malformed;
}

}  // namespace kelto::stacktrace::symbols::dwarf
