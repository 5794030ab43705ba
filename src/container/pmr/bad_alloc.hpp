// The memory resources' one way of reporting exhaustion and impossible requests.
#pragma once

namespace kelto::container::pmr::detail {

// Throws a std::bad_alloc whose what() is "bad allocation".
[[noreturn]] void throw_bad_alloc();

}  // namespace kelto::container::pmr::detail
