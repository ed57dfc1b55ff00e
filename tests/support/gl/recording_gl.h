// A wrapping layer that keeps an ordered log of every operation called through it, with its
// arguments in text, then forwards the call. Over a FakeGlTable it is a scripted recording
// table (make_recording_fake); over the real table it records a real run.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gl/gl_layers.h"
#include "tests/support/gl/fake_gl.h"

namespace vexil::test {

using namespace vexil::gl::types;

struct GlCall {
  gl::GlOp op;
  // The arguments as "3553, 1"; integers in decimal, texts quoted, data pointers as "data" or
  // "null", lists in brackets, byte spans and out-parameters by size.
  std::string args;

  // "bind_texture(3553, 1)".
  std::string text() const;
  bool operator==(const GlCall&) const = default;
};

namespace record_detail {
inline std::string arg_text(const void* p) { return p ? "data" : "null"; }
inline std::string arg_text(std::string_view s) { return fmt::format("\"{}\"", s); }
inline std::string arg_text(std::span<gl::GLint> out) { return fmt::format("out[{}]", out.size()); }
inline std::string arg_text(std::span<uint8_t> out) {
  return fmt::format("out[{} bytes]", out.size());
}
inline std::string arg_text(std::span<const uint8_t> bytes) {
  return fmt::format("[{} bytes]", bytes.size());
}
template <typename T>
std::string arg_text(std::span<const T> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}
template <typename T>
requires std::is_arithmetic_v<T> std::string arg_text(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("{}", value);
  } else {
    return fmt::format(
        "{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(value));
  }
}
template <typename... A>
std::string args_text(const A&... a) {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + arg_text(a)), ...);
  return out;
}
}  // namespace record_detail

class RecordingGlTable : public gl::GlFunctionTable {
 public:
  explicit RecordingGlTable(gl::SharedGl inner);

  gl::ContextKind kind() const override { return inner_->kind(); }
  const gl::SharedGl& inner() const { return inner_; }

  const std::vector<GlCall>& calls() const { return calls_; }
  // The calls as text, in order.
  std::vector<std::string> texts() const;
  // The calls of one operation, in order.
  std::vector<GlCall> calls_of(gl::GlOp op) const;
  void clear() { calls_.clear(); }

#define VX_RECORD_GL_OP(Ret, name, GlName, Params, Args)                     \
  Ret name Params override {                                                 \
    calls_.push_back(GlCall{gl::GlOp::name, record_detail::args_text Args}); \
    return inner_->name Args;                                                \
  }
  VX_GL_OPERATIONS(VX_RECORD_GL_OP)
#undef VX_RECORD_GL_OP

 private:
  gl::SharedGl inner_;
  std::vector<GlCall> calls_;
};

// A recording table over a fresh fake; the fake stays reachable for scripting answers.
struct RecordingFake {
  std::shared_ptr<FakeGlTable> fake;
  std::shared_ptr<RecordingGlTable> recorder;
};
RecordingFake make_recording_fake(gl::ContextKind kind = gl::ContextKind::Gl);

}  // namespace vexil::test
