// The exception of a failed lexical conversion: the text of a value did not fit its target.
#pragma once

#include <typeinfo>

#include "kelto/detail/export.hpp"

namespace kelto {

class KELTO_SYMBOL_VISIBLE bad_lexical_cast : public std::bad_cast {
 public:
  bad_lexical_cast() noexcept : source_(&typeid(void)), target_(&typeid(void)) {}
  bad_lexical_cast(const std::type_info& source, const std::type_info& target) noexcept
      : source_(&source), target_(&target) {}
  ~bad_lexical_cast() noexcept override = default;

  const char* what() const noexcept override {
    return "bad lexical cast: source type value could not be interpreted as target";
  }
  const std::type_info& source_type() const noexcept { return *source_; }
  const std::type_info& target_type() const noexcept { return *target_; }

 private:
  const std::type_info* source_;
  const std::type_info* target_;
};

}  // namespace kelto
