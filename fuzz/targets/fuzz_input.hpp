// Reads a fuzzer's input as little-endian numbers and text; past the end every byte reads 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelto::fuzz {

class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && p_ != end_; ++i) v |= std::uint64_t{*p_++} << (8 * i);
    return v;
  }
  std::string text(std::size_t n) {
    std::string s;
    while (n-- > 0 && p_ != end_) s += static_cast<char>(*p_++);
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace kelto::fuzz
