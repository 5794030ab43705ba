// A bounded little-endian reader over bytes of a file format (DWARF sections, call-frame
// information), shared by the readers of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelto {

// A bounded reader: a read past `end` fails and every later read fails too. A failed cursor stands
// at its end, so that the one-byte shortcuts need not ask whether it failed.
struct byte_cursor {
  const unsigned char* at;
  const unsigned char* end;
  bool ok = true;

  std::size_t left() const { return static_cast<std::size_t>(end - at); }

  bool has(std::uint64_t n) {
    if (ok && n <= left()) return true;
    fail();
    return false;
  }

  void fail() {
    ok = false;
    at = end;
  }

  // Little-endian: the caller checks the file's byte order.
  std::uint64_t fixed(unsigned n) {
    if (!has(n)) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    at += n;
    return value;
  }

  // An offset or an address of 4 or 8 bytes (32- or 64-bit DWARF, a 32- or 64-bit target), read
  // at a size the compiler knows in the two common cases.
  std::uint64_t wide(unsigned n) {
    if (n == 8) return fixed(8);
    if (n == 4) return fixed(4);
    return fixed(n);
  }

  std::uint64_t uleb() {
    if (at < end && *at < 0x80) return *at++;  // most values fit one byte
    unsigned shift = 0;
    unsigned char last = 0;
    return leb_bits(shift, last);
  }

  std::int64_t sleb() {
    if (at < end && *at < 0x80) {
      // One byte, bit 6 the sign: most values fit one byte.
      const std::int64_t value = static_cast<std::int64_t>(*at) - ((*at & 0x40) << 1);
      ++at;
      return value;
    }
    unsigned shift = 0;
    unsigned char last = 0;
    std::uint64_t value = leb_bits(shift, last);
    if (shift < 64 && (last & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
  }

  // Steps over a LEB128 value of either sign without decoding it.
  bool skip_leb() {
    while (at < end) {
      if (*at++ < 0x80) return true;
    }
    ok = false;
    return false;
  }

  void skip(std::uint64_t n) {
    if (has(n)) at += n;
  }

  // A NUL-terminated string inside the bounds; null when it runs past them.
  const char* text(std::size_t* size) {
    if (!ok) return nullptr;
    const void* nul = std::memchr(at, 0, left());
    if (nul == nullptr) {
      ok = false;
      at = end;
      return nullptr;
    }
    const char* start = reinterpret_cast<const char*>(at);
    *size = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - at);
    at = static_cast<const unsigned char*>(nul) + 1;
    return start;
  }

  // The bits of a LEB128 value; `shift` counts them and `last` is its last byte. 0, with no last
  // byte, when the value runs past the bounds.
  std::uint64_t leb_bits(unsigned& shift, unsigned char& last) {
    std::uint64_t value = 0;
    for (;;) {
      if (!has(1)) {
        last = 0;
        return 0;
      }
      last = *at++;
      if (shift < 64) value |= static_cast<std::uint64_t>(last & 0x7f) << shift;
      shift += 7;
      if ((last & 0x80) == 0) return value;
    }
  }
};

}  // namespace kelto
