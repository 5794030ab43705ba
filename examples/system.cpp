// Error codes: the collection's error_code, and the same value in the standard library's terms.
#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>

#include "kelto/system/error_code.hpp"
#include "kelto/system/system_error.hpp"

int main() {
  const kelto::system::error_code code(ENOENT, kelto::system::system_category());
  std::cout << "kelto:    " << code.category().name() << ' ' << code.value() << ": "
            << code.message() << '\n';

  // The same error as a std::error_code: printed, compared and tested with standard facilities.
  const std::error_code standard(code);
  std::cout << "standard: " << standard << ": " << standard.message() << '\n';
  bool ok = standard.message() == code.message() && standard == std::error_code(code);
#if !defined(_WIN32)
  // On Linux the system values are errno values, so they compare with std::errc.
  ok = ok && standard == std::errc::no_such_file_or_directory;
#endif

  // A system_error carries both.
  try {
    throw kelto::system::system_error(code, "opening settings.ini");
  } catch (const kelto::system::system_error& e) {
    std::cout << "caught:   " << e.what() << " (" << e.std_code() << ")\n";
    ok = ok && e.std_code() == standard;
  }
  return ok ? 0 : 1;
}
