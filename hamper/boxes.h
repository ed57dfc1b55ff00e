// The handle protocol of the C interface. A handle is a pointer to a cell, a heap block of one
// pointer that points to the value (its own heap block) or holds null once the value was taken out.
// Both blocks come from the C allocator, since hosts build some handles themselves and free what
// this library hands them. Misuse by the host (a null handle where a value is needed, a cell whose
// value was consumed) writes one line to standard error and yields a neutral result.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hamper {

inline constexpr std::string_view kNullHandleMessage = "Pointer must not be null!";
inline constexpr std::string_view kEmptyCellMessage = "from_raw(): Pointer must not be null!";
inline constexpr std::string_view kBoxedPointerChanged = "The boxed pointer must not change";

// Writes `message` and a line break to standard error. Every protocol misuse goes through here.
void report_misuse(std::string_view message);

// malloc for blocks whose alignment malloc already guarantees, posix_memalign otherwise; an
// allocation failure ends the process. Blocks are released with std::free.
void* allocate_block(std::size_t size, std::size_t align);

// The cell behind a handle.
template <typename T>
struct ValueBox {
  T* value;

  // Boxes `value` (value block first, then the cell) and returns the handle.
  static ValueBox* into_raw(const T& value) { return new_cell(new_value(value)); }
  static ValueBox* into_raw(T&& value) { return new_cell(new_value(std::move(value))); }

  template <typename U>
  static T* new_value(U&& value) {
    void* block = allocate_block(sizeof(T), alignof(T));
    return ::new (block) T(std::forward<U>(value));
  }

  // A cell holding no value: an out-handle to be filled later with `set`.
  static ValueBox* new_empty() { return new_cell(nullptr); }

 private:
  static ValueBox* new_cell(T* value) {
    void* block = allocate_block(sizeof(ValueBox), alignof(ValueBox));
    return ::new (block) ValueBox{value};
  }
};

namespace detail {

template <typename R>
R neutral() {
  if constexpr (!std::is_void_v<R>) return R{};
}

template <typename T>
void destroy_value(T* value) {
  value->~T();
  std::free(value);
}

[[noreturn]] void invariant_broken(std::string_view message);

}  // namespace detail

// The operations on a handle. A thin view over the raw pointer, built at the call site:
//   hamper::ValueBoxPointer(handle).with([](Color& c) { ... });
// Operations that return a value give the value-initialised result (null, 0, 0.0, false) on misuse.
template <typename T>
class ValueBoxPointer {
 public:
  explicit ValueBoxPointer(ValueBox<T>* handle) : handle_(handle) {}

  ValueBox<T>* raw() const { return handle_; }

  // Replaces the value held (releasing it) or fills an empty cell.
  void set(const T& value) const { set(T(value)); }
  void set(T&& value) const {
    if (handle_ == nullptr) return report_misuse(kNullHandleMessage);
    T* boxed = ValueBox<T>::new_value(std::move(value));
    T* old = handle_->value;
    handle_->value = boxed;
    if (old != nullptr) detail::destroy_value(old);
  }

  // Work on the value in place.
  template <typename F, typename R = std::invoke_result_t<F&, T&>>
  R with(F&& work) const {
    if (!check_null() || !check_full()) return detail::neutral<R>();
    return in_place<R>(work);
  }

  // As `with`, but a null handle silently does nothing.
  template <typename F>
  void with_not_null(F&& work) const {
    if (handle_ == nullptr || !check_full()) return;
    in_place<void>(work);
  }

  // As `with`, but a null handle silently gives `fallback`; an empty cell gives it too.
  template <typename R, typename F>
  R with_not_null_return(R fallback, F&& work) const {
    if (handle_ == nullptr || !check_full()) return fallback;
    return in_place<R>(work);
  }

  // As `with_not_null_return`, with the fallback made by `fallback_work` only when needed.
  template <typename D, typename F, typename R = std::invoke_result_t<D&>>
  R with_not_null_return_block(D&& fallback_work, F&& work) const {
    if (handle_ == nullptr || !check_full()) return fallback_work();
    return in_place<R>(work);
  }

  // Work on a copy of the value; the handle keeps its own.
  template <typename F, typename R = std::invoke_result_t<F&, T>>
  R with_value(F&& work) const {
    if (!check_null() || !check_full()) return detail::neutral<R>();
    T* before = handle_->value;
    if constexpr (std::is_void_v<R>) {
      work(T(*before));
      check_unchanged(before);
    } else {
      R result = work(T(*before));
      check_unchanged(before);
      return result;
    }
  }

  // Moves the value out (the cell becomes empty and the value's block is freed) and hands it to
  // the work, which owns it from then on.
  template <typename F, typename R = std::invoke_result_t<F&, T&&>>
  R with_value_consumed(F&& work) const {
    if (!check_null() || !check_full()) return detail::neutral<R>();
    return consume<R>(work);
  }

  // As `with_value_consumed`, but a null handle or an empty cell silently does nothing.
  template <typename F, typename R = std::invoke_result_t<F&, T&&>>
  R with_not_null_value_consumed(F&& work) const {
    if (handle_ == nullptr || handle_->value == nullptr) return detail::neutral<R>();
    return consume<R>(work);
  }

  // Releases the value (when the cell holds one) and the cell. A null handle does nothing.
  void drop() const {
    if (handle_ == nullptr) return;
    if (handle_->value != nullptr) detail::destroy_value(handle_->value);
    std::free(handle_);
  }

 private:
  bool check_null() const {
    if (handle_ != nullptr) return true;
    report_misuse(kNullHandleMessage);
    return false;
  }

  bool check_full() const {
    if (handle_->value != nullptr) return true;
    report_misuse(kEmptyCellMessage);
    return false;
  }

  // A borrow must leave the cell holding the same value block (a work that re-sets or consumes
  // its own handle breaks this). The handle itself is held by value here and cannot change.
  void check_unchanged(const T* before) const {
    if (handle_->value != before) detail::invariant_broken(kBoxedPointerChanged);
  }

  template <typename R, typename F>
  R in_place(F& work) const {
    T* before = handle_->value;
    if constexpr (std::is_void_v<R>) {
      work(*before);
      check_unchanged(before);
    } else {
      R result = work(*before);
      check_unchanged(before);
      return result;
    }
  }

  template <typename R, typename F>
  R consume(F& work) const {
    T* boxed = handle_->value;
    handle_->value = nullptr;
    T value(std::move(*boxed));
    detail::destroy_value(boxed);
    return work(std::move(value));
  }

  ValueBox<T>* handle_;
};

template <typename T>
ValueBoxPointer(ValueBox<T>*) -> ValueBoxPointer<T>;

}  // namespace hamper
