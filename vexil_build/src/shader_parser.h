// Textual `#include` expansion of GLSL sources. An include line is "#include " followed by
// comma-separated source names; each name is expanded once per parser, depth first, and a repeated
// request becomes a comment line. Every emitted line ends with "\n".
#pragma once

#include "base/hash.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vexil::build {

// A source text: a built-in one borrowed from the table, or the owned contents of a file.
class ShaderText {
 public:
  static ShaderText borrowed(std::string_view text) { return ShaderText(text); }
  static ShaderText owned(std::string text) { return ShaderText(std::move(text)); }

  std::string_view view() const {
    if (const auto* s = std::get_if<std::string>(&text_)) return *s;
    return std::get<std::string_view>(text_);
  }
  bool is_borrowed() const { return std::holds_alternative<std::string_view>(text_); }

 private:
  explicit ShaderText(std::string_view text) : text_(text) {}
  explicit ShaderText(std::string text) : text_(std::move(text)) {}
  std::variant<std::string_view, std::string> text_;
};

// Finds the source of a name; a name it cannot find never returns (it stops the process).
using SourceLookup = std::function<ShaderText(std::string_view name)>;
// Receives the expansion, piece by piece, in order.
using SourceSink = std::function<void(std::string_view piece)>;

class ShaderSourceParser {
 public:
  ShaderSourceParser() = default;

  // Expands `source` into `sink`, looking included names up through `lookup`. The names already
  // expanded by this parser are remembered across calls; the main source's own name is not.
  void parse(std::string_view source, const SourceLookup& lookup, const SourceSink& sink);

 private:
  HashSet<std::string> included_;
};

// The whole expansion of `source` with a fresh parser, as one text.
std::string expand_shader_source(std::string_view source, const SourceLookup& lookup);

}  // namespace vexil::build
