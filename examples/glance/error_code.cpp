/*
 * Converts an ENOENT error code to its std::error_code equivalent, then prints the category, value
 * and message.
 */
#include <cerrno>
#include <iostream>
#include <system_error>

#include "kelto/system/error_code.hpp"

int main() {
  const kelto::system::error_code code(ENOENT, kelto::system::system_category());
  const std::error_code standard(code);  // "system:2", compares with std::errc on Linux
  std::cout << standard.category().name() << ':' << standard.value() << ' ' << code.message()
            << '\n';
}
