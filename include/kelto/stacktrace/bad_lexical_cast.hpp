// The exception of a failed lexical conversion: the text of a value did not fit its target.
#pragma once

#include <typeinfo>

#include "kelto/detail/export.hpp"

namespace kelto {

/// Thrown when the text of a value could not be converted to the target type.
class KELTO_SYMBOL_VISIBLE bad_lexical_cast : public std::bad_cast {
 public:
  /// A failure with unknown types: source_type() and target_type() are typeid(void).
  bad_lexical_cast() noexcept : source_(&typeid(void)), target_(&typeid(void)) {}
  /// A failure converting a value of type `source` to type `target`; both must outlive the object.
  bad_lexical_cast(const std::type_info& source, const std::type_info& target) noexcept
      : source_(&source), target_(&target) {}
  ~bad_lexical_cast() noexcept override = default;

  /// A fixed message naming the failure.
  const char* what() const noexcept override {
    return "bad lexical cast: source type value could not be interpreted as target";
  }
  /// Type of the value that was being converted.
  const std::type_info& source_type() const noexcept { return *source_; }
  /// Type the value was being converted to.
  const std::type_info& target_type() const noexcept { return *target_; }

 private:
  const std::type_info* source_;
  const std::type_info* target_;
};

}  // namespace kelto
