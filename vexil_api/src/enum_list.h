// One-byte enumerations of the client API declared from a single list of value names: the enum
// (tags 0, 1, 2, ... in list order), its tag range for the byte codec, the names of its values and
// its debug form all come from that list, so that they cannot drift apart.
//
//   VX_API_ENUM(ClipMode, Clip, ClipOut)
//
// declares `enum class ClipMode : uint8_t { Clip, ClipOut }`, the codec's largest tag 1,
// `enum_name(ClipMode)` ("Clip", "ClipOut"; "?" for a byte out of range) and `debug_fmt`.
// Written in the enum's namespace; a value must be a plain name (no `= tag`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/debug_form.h"
#include "bytewise/src/codec.h"

#define VX_API_EN_1(m, a) m(a)
#define VX_API_EN_2(m, a, ...) m(a) VX_API_EN_1(m, __VA_ARGS__)
#define VX_API_EN_3(m, a, ...) m(a) VX_API_EN_2(m, __VA_ARGS__)
#define VX_API_EN_4(m, a, ...) m(a) VX_API_EN_3(m, __VA_ARGS__)
#define VX_API_EN_5(m, a, ...) m(a) VX_API_EN_4(m, __VA_ARGS__)
#define VX_API_EN_6(m, a, ...) m(a) VX_API_EN_5(m, __VA_ARGS__)
#define VX_API_EN_7(m, a, ...) m(a) VX_API_EN_6(m, __VA_ARGS__)
#define VX_API_EN_8(m, a, ...) m(a) VX_API_EN_7(m, __VA_ARGS__)
#define VX_API_EN_9(m, a, ...) m(a) VX_API_EN_8(m, __VA_ARGS__)
#define VX_API_EN_10(m, a, ...) m(a) VX_API_EN_9(m, __VA_ARGS__)
#define VX_API_EN_11(m, a, ...) m(a) VX_API_EN_10(m, __VA_ARGS__)
#define VX_API_EN_12(m, a, ...) m(a) VX_API_EN_11(m, __VA_ARGS__)
#define VX_API_EN_13(m, a, ...) m(a) VX_API_EN_12(m, __VA_ARGS__)
#define VX_API_EN_14(m, a, ...) m(a) VX_API_EN_13(m, __VA_ARGS__)
#define VX_API_EN_15(m, a, ...) m(a) VX_API_EN_14(m, __VA_ARGS__)
#define VX_API_EN_16(m, a, ...) m(a) VX_API_EN_15(m, __VA_ARGS__)
#define VX_API_EN_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, \
                       ...)                                                                      \
  N
#define VX_API_ENUM_FOR_EACH(m, ...)                                                              \
  VX_API_EN_PICK(__VA_ARGS__, VX_API_EN_16, VX_API_EN_15, VX_API_EN_14, VX_API_EN_13,             \
                 VX_API_EN_12, VX_API_EN_11, VX_API_EN_10, VX_API_EN_9, VX_API_EN_8, VX_API_EN_7, \
                 VX_API_EN_6, VX_API_EN_5, VX_API_EN_4, VX_API_EN_3, VX_API_EN_2, VX_API_EN_1)    \
  (m, __VA_ARGS__)
#define VX_API_ENUM_VALUE_NAME(v) #v,

namespace vexil::api::detail {

// Whether every name is a plain identifier: a `= tag` in the list would leave the name table and
// the tags out of step.
template <size_t N>
constexpr bool plain_enum_names(const char* const (&names)[N]) {
  for (const char* name : names) {
    for (const char* c = name; *c != '\0'; ++c) {
      bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                *c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace vexil::api::detail

#define VX_API_ENUM(Type, ...)                                                   \
  enum class Type : uint8_t { __VA_ARGS__ };                                     \
  inline constexpr const char* kValueNamesOf##Type[] = {                         \
      VX_API_ENUM_FOR_EACH(VX_API_ENUM_VALUE_NAME, __VA_ARGS__)};                \
  static_assert(::vexil::api::detail::plain_enum_names(kValueNamesOf##Type),     \
                #Type " lists its values by name only");                         \
  BYTEWISE_ENUM(Type, static_cast<uint32_t>(std::size(kValueNamesOf##Type) - 1)) \
  inline const char* enum_name(Type v) {                                         \
    auto i = static_cast<size_t>(v);                                             \
    return i < std::size(kValueNamesOf##Type) ? kValueNamesOf##Type[i] : "?";    \
  }                                                                              \
  inline void debug_fmt(::vexil::DebugOut& out, Type v) { out.write(enum_name(v)); }
