// Debug forms: the textual form of values embedded in messages and logs.
//
//   tuple records   Name(a, b)            records    Name { field: value, other: value }
//   unit variants   Name                  optionals  Some(x) / None
//   lists           [a, b]                strings    "text" (quoted, escaped)
//   f32 / f64       shortest text that reads back exactly, always with a decimal point unless it is
//                   written with an exponent: 1.0, 0.5, 1e-7, 1e16, NaN, inf, -inf
//
// A type takes part with `void debug_fmt(vexil::DebugOut&, const T&)` found by ADL, or a member
// `void debug_fmt(vexil::DebugOut&) const`. `vexil::debug_string(x)` gives the text and
// `vexil::dbg(x)` formats through fmt: fmt::format("key={}", dbg(key)).
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {

class DebugOut {
 public:
  explicit DebugOut(std::string& out) : out_(out) {}
  void write(std::string_view s) { out_.append(s); }
  void put(char c) { out_.push_back(c); }
  std::string& str() { return out_; }

 private:
  std::string& out_;
};

std::string float_debug_text(double value, bool is_f32);

template <typename T>
concept HasMemberDebug = requires(const T& t, DebugOut& o) {
  t.debug_fmt(o);
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void debug_fmt(DebugOut& out, T value) {
  out.write(fmt::format("{}", value));
}
inline void debug_fmt(DebugOut& out, bool value) { out.write(value ? "true" : "false"); }
inline void debug_fmt(DebugOut& out, float value) { out.write(float_debug_text(value, true)); }
inline void debug_fmt(DebugOut& out, double value) { out.write(float_debug_text(value, false)); }
void debug_fmt(DebugOut& out, std::string_view value);
inline void debug_fmt(DebugOut& out, const std::string& value) {
  debug_fmt(out, std::string_view(value));
}
inline void debug_fmt(DebugOut& out, const char* value) { debug_fmt(out, std::string_view(value)); }
void debug_fmt(DebugOut& out, char value);

template <HasMemberDebug T>
void debug_fmt(DebugOut& out, const T& value) {
  value.debug_fmt(out);
}

template <typename T>
void debug_fmt(DebugOut& out, const std::optional<T>& value);
template <typename T>
void debug_fmt(DebugOut& out, std::span<const T> values);
template <typename T, typename A>
void debug_fmt(DebugOut& out, const std::vector<T, A>& values);
template <typename T, size_t N>
void debug_fmt(DebugOut& out, const std::array<T, N>& values);
template <typename A, typename B>
void debug_fmt(DebugOut& out, const std::pair<A, B>& value);
template <typename T>
void debug_fmt(DebugOut& out, const std::unique_ptr<T>& value);
template <typename... Ts>
void debug_fmt(DebugOut& out, const std::variant<Ts...>& value);

namespace detail {
template <typename T>
void debug_one(DebugOut& out, const T& value) {
  debug_fmt(out, value);
}
}  // namespace detail

// Name { a: 1, b: 2 } (a record without fields prints its name alone).
class DebugStruct {
 public:
  DebugStruct(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  template <typename T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_.write(first_ ? " { " : ", ");
    first_ = false;
    out_.write(name);
    out_.write(": ");
    detail::debug_one(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_.write(" }");
  }

 private:
  DebugOut& out_;
  bool first_ = true;
};

// Name(a, b)
class DebugTuple {
 public:
  DebugTuple(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  template <typename T>
  DebugTuple& field(const T& value) {
    out_.write(first_ ? "(" : ", ");
    first_ = false;
    detail::debug_one(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_.put(')');
  }

 private:
  DebugOut& out_;
  bool first_ = true;
};

// [a, b]
class DebugList {
 public:
  explicit DebugList(DebugOut& out) : out_(out) { out_.put('['); }
  template <typename T>
  DebugList& entry(const T& value) {
    if (!first_) out_.write(", ");
    first_ = false;
    detail::debug_one(out_, value);
    return *this;
  }
  void finish() { out_.put(']'); }

 private:
  DebugOut& out_;
  bool first_ = true;
};

template <typename T>
void debug_fmt(DebugOut& out, const std::optional<T>& value) {
  if (value)
    DebugTuple(out, "Some").field(*value).finish();
  else
    out.write("None");
}
template <typename T>
void debug_fmt(DebugOut& out, std::span<const T> values) {
  DebugList list(out);
  for (const auto& v : values) list.entry(v);
  list.finish();
}
template <typename T, typename A>
void debug_fmt(DebugOut& out, const std::vector<T, A>& values) {
  debug_fmt(out, std::span<const T>(values));
}
template <typename T, size_t N>
void debug_fmt(DebugOut& out, const std::array<T, N>& values) {
  debug_fmt(out, std::span<const T>(values));
}
template <typename A, typename B>
void debug_fmt(DebugOut& out, const std::pair<A, B>& value) {
  DebugTuple(out, "").field(value.first).field(value.second).finish();
}
template <typename T>
void debug_fmt(DebugOut& out, const std::unique_ptr<T>& value) {
  if (value)
    debug_fmt(out, *value);
  else
    out.write("None");
}
template <typename... Ts>
void debug_fmt(DebugOut& out, const std::variant<Ts...>& value) {
  std::visit([&](const auto& v) { debug_fmt(out, v); }, value);
}

template <typename T>
std::string debug_string(const T& value) {
  std::string s;
  DebugOut out(s);
  debug_fmt(out, value);
  return s;
}

// Wraps a value so that fmt prints its debug form.
template <typename T>
struct Dbg {
  const T& value;
};
template <typename T>
Dbg<T> dbg(const T& value) {
  return Dbg<T>{value};
}

}  // namespace vexil

template <typename T>
struct fmt::formatter<vexil::Dbg<T>> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vexil::Dbg<T>& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vexil::debug_string(d.value), ctx);
  }
};
