// The outcome of an operation that can fail: its value, or its error. Built with `ok` or `err`
// (so that a value and an error of the same type stay apart); `Result<void, E>` carries no value.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

namespace vexil {

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  static Result ok(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result err(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool is_ok() const { return state_.index() == 0; }
  bool is_err() const { return state_.index() == 1; }
  explicit operator bool() const { return is_ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const { return std::get<1>(state_); }

 private:
  template <size_t I, typename U>
  Result(std::in_place_index_t<I> index, U&& v) : state_(index, std::forward<U>(v)) {}
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  static Result ok() { return Result(); }
  static Result err(E error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }

  bool is_ok() const { return !error_.has_value(); }
  bool is_err() const { return error_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace vexil
