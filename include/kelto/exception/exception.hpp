// The collection's exception wrapper. Every exception a library of the collection throws is a
//   clone_impl<error_info_injector<E>>
// so a handler for E, any base of E, kelto::exception or clone_base catches it, and a holder of a
// clone_base can copy the exception or throw it again without knowing E.
#pragma once

#include "kelto/detail/export.hpp"

namespace kelto {

/// Base of every exception the collection throws. Carries no throw location (line -1, file and
/// function unset) and no attached information.
class KELTO_SYMBOL_VISIBLE exception {
 public:
  /// Function the exception was thrown from; always null here.
  const char* throw_function() const noexcept { return throw_function_; }
  /// Source file the exception was thrown from; always null here.
  const char* throw_file() const noexcept { return throw_file_; }
  /// Source line the exception was thrown from; always -1 here.
  int throw_line() const noexcept { return throw_line_; }

 protected:
  exception() noexcept = default;
  /// Copies the (empty) throw location.
  exception(const exception&) noexcept = default;
  /// Copies the (empty) throw location.
  exception& operator=(const exception&) noexcept = default;
  // Defined in the class so that, like every inline member, it stays inside each library; the
  // protected constructors already keep the class from being made on its own.
  virtual ~exception() noexcept = default;

 private:
  const char* throw_function_ = nullptr;
  const char* throw_file_ = nullptr;
  int throw_line_ = -1;
};

namespace exception_detail {

// Virtual operations in slot order: clone, rethrow, destructor.
class KELTO_SYMBOL_VISIBLE clone_base {
 public:
  virtual const clone_base* clone() const = 0;
  virtual void rethrow() const = 0;
  virtual ~clone_base() noexcept = default;
};

template <class T>
struct KELTO_SYMBOL_VISIBLE error_info_injector : public T, public kelto::exception {
  explicit error_info_injector(const T& x) : T(x) {}
  ~error_info_injector() noexcept override = default;
};

template <class T>
class KELTO_SYMBOL_VISIBLE clone_impl : public T, public virtual clone_base {
 public:
  explicit clone_impl(const T& x) : T(x) {}
  ~clone_impl() noexcept override = default;

  // A heap copy of the whole object; the caller owns it.
  const clone_base* clone() const override { return new clone_impl(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }
};

}  // namespace exception_detail

/// The one way the collection throws: throws `e` wrapped so that handlers for E, kelto::exception
/// and clone_base all catch it. Never returns.
template <class E>
[[noreturn]] void throw_exception(const E& e) {
  throw exception_detail::clone_impl<exception_detail::error_info_injector<E>>(
      exception_detail::error_info_injector<E>(e));
}

}  // namespace kelto
