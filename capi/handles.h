// The C++ side of the exported functions: each C handle type names the value type in its cells,
// so an export turns its handle argument into the protocol view with `boxed(handle)` and returns
// new handles with `new_handle<Handle>(value)`.
#pragma once

#define VEXIL_NOEXCEPT noexcept
// Flag arguments arrive as a byte that may hold any value; reading it as bool would be undefined
// for anything but 0 and 1.
#define VEXIL_BOOL_ARG uint8_t
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"

#include <type_traits>
#include <utility>

namespace vexil::capi {

// Specialised once per handle type with `using Value = ...`.
template <typename Handle>
struct HandleTraits;

#define VEXIL_HANDLE(handle_type, value_type) \
  template <>                                 \
  struct HandleTraits<handle_type> {          \
    using Value = value_type;                 \
  }

template <typename Handle>
using ValueOf = typename HandleTraits<Handle>::Value;

template <typename Handle>
hamper::ValueBoxPointer<ValueOf<Handle>> boxed(Handle* handle) {
  return hamper::ValueBoxPointer<ValueOf<Handle>>(
      reinterpret_cast<hamper::ValueBox<ValueOf<Handle>>*>(handle));
}

template <typename Handle, typename T>
Handle* new_handle(T&& value) {
  using V = ValueOf<Handle>;
  static_assert(std::is_same_v<std::remove_cvref_t<T>, V>, "value of another handle family");
  return reinterpret_cast<Handle*>(hamper::ValueBox<V>::into_raw(std::forward<T>(value)));
}

template <typename Handle>
void drop_handle(Handle* handle) {
  boxed(handle).drop();
}

// Writes "<function>: <value> is not a <what>" on standard error: the refusal of an enumeration
// byte that lies outside its table.
void report_bad_enum(const char* function, unsigned value, const char* what);

}  // namespace vexil::capi
