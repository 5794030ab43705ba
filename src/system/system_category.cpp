/*
 * Turns the platform's error numbers into messages through one constant category object, which
 * system_category() hands out by reference.
 */
#include <string>

#include "kelto/system/error_code.hpp"
#include "platform/error.hpp"

namespace kelto::system {
namespace {

class system_error_category final : public error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int value) const override {
    char text[512];
    // A length of 0 counts as no text, so the number stands in the message: 12345 gives "Unknown
    // error 12345".
    if (platform::error_text(value, text, sizeof text) == 0) {
      return "Unknown error " + std::to_string(value);
    }
    return text;
  }
};

// Constant-initialised: usable from any static constructor of a user.
const system_error_category the_system_category;

}  // namespace

const error_category& system_category() noexcept { return the_system_category; }

}  // namespace kelto::system
