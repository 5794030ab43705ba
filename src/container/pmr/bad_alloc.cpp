#include "container/pmr/bad_alloc.hpp"

#include <new>

namespace kelto::container::pmr::detail {

namespace {

// The run-time's own bad_alloc names itself differently; handlers for std::bad_alloc (and
// std::exception) catch this one just the same.
class bad_allocation final : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

}  // namespace

void throw_bad_alloc() { throw bad_allocation(); }

}  // namespace kelto::container::pmr::detail
