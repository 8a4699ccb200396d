// A value or the error that kept it from being made, returned instead of thrown, of an errno value
// with sentinels mixed in, or of a bool and an out-parameter. QV_TRY passes an error on to the
// caller and otherwise yields the value, so a sequence of steps reads as one straight line.
//
//   Result<HeldFolder> folder = openFolder(path);
//   if (!folder) return folder.error();
//   HeldFolder inner = QV_TRY(openFolder(folder->path().appending("inner")));
//
// The error type is a parameter (base::Error by default), so that a layer can carry a failure of
// its own shape the same way.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace qv::base {

template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>,
                "a value and an error of the same type cannot be told apart");

 public:
  using ValueType = T;
  using ErrorType = E;

  // Implicit both ways, so that a function returns either as it is.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(state_); }

  // Moves the value or the error out; the result is not to be read again.
  T releaseValue() { return std::move(std::get<0>(state_)); }
  E releaseError() { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing; only the error is told.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using ValueType = void;
  using ErrorType = E;

  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

  void releaseValue() {}
  E releaseError() { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace qv::base

// Evaluates the expression, a Result; on an error returns that error from the enclosing function
// (whose Result must take the same error type), otherwise yields the value (nothing for
// Result<void>). A GNU statement expression, which g++ and clang both take.
#define QV_TRY(expression)                                    \
  ({                                                          \
    auto qvTryResult = (expression);                          \
    if (!qvTryResult.ok()) return qvTryResult.releaseError(); \
    qvTryResult.releaseValue();                               \
  })
