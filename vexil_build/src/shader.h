// Shader sources by name (the built-in table, or a directory of "<name>.glsl" files that replaces
// it), the text handed to the GL compiler for each stage of a program, and the digest that names a
// program's assembled text in the program-binary cache.
#pragma once

#include "base/debug_form.h"
#include "base/hash.h"
#include "vexil_build/src/sha256.h"
#include "vexil_build/src/shader_parser.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexil::build {

// The shading language of the context: GLSL 150 on desktop GL, GLSL ES 3.00 on GL ES.
enum class GlslVersion : uint8_t { Glsl150, GlslEs300 };

enum class ShaderStage : uint8_t { Vertex, Fragment };

// "#version 150\n" or "#version 300 es\n".
std::string_view version_line(GlslVersion version);
// "#define VX_VERTEX_SHADER\n" or "#define VX_FRAGMENT_SHADER\n".
std::string_view stage_define(ShaderStage stage);

// The feature text of a program: the data-texture width define, then one
// "#define VX_FEATURE_<name>\n" per feature, in the order given.
std::string shader_feature_text(std::span<const std::string_view> features);

// The source of `name`: borrowed from the built-in table without a directory, else the owned
// contents of "<directory>/<name>.glsl". A name missing from the table, an empty name, a missing
// or unreadable file, and a name that is not a plain file name (it would leave the directory) are
// fatal.
ShaderText get_shader_source(std::string_view name,
                             const std::optional<std::filesystem::path>& override_directory);

// The whole file as text; fatal when it does not exist, cannot be opened or is not UTF-8.
std::string shader_source_from_file(const std::filesystem::path& path);

// `get_shader_source` bound to one directory (or to the built-in table).
SourceLookup shader_source_lookup(const std::optional<std::filesystem::path>& override_directory);

// The 32 bytes of a finished SHA-256; displayed as 64 lowercase hexadecimal digits.
struct ProgramSourceDigest {
  Sha256Bytes bytes{};

  static ProgramSourceDigest from_hasher(Sha256&& hasher) { return {hasher.finish()}; }

  std::string to_hex() const { return hex_digest_text(bytes); }
  bool operator==(const ProgramSourceDigest&) const = default;
  void hash(Hasher& h) const {
    for (size_t i = 0; i < bytes.size(); i += 8) {
      uint64_t word = 0;
      for (size_t j = 0; j < 8; ++j) word = word << 8 | bytes[i + j];
      h.write_u64(word);
    }
  }
  void debug_fmt(DebugOut& out) const { out.write(to_hex()); }
};

// What a program keeps of its sources: enough to assemble either stage again, and the digest.
struct ProgramSourceInfo {
  // The main source's name, the table's own static text.
  std::string_view base_name;
  std::string features;
  ProgramSourceDigest digest;

  // Digests the program without expanding any built-in source: the renderer name, the version
  // line, "// <name>\n", "DUMMY" in place of the stage define, the features, then the digest text
  // of the main source (the table's, or one computed over the directory's expansion). The name
  // must be in the built-in table even when a directory replaces it.
  static ProgramSourceInfo create(std::string_view renderer_name, GlslVersion version,
                                  const std::optional<std::filesystem::path>& override_directory,
                                  std::string_view name, std::string features);

  // The complete text of one stage: version line, "// <name>\n", stage define, features, then the
  // expansion of the main source with a fresh parser.
  std::string compute_source(GlslVersion version,
                             const std::optional<std::filesystem::path>& override_directory,
                             ShaderStage stage) const;
};

}  // namespace vexil::build

template <>
struct fmt::formatter<vexil::build::ProgramSourceDigest> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vexil::build::ProgramSourceDigest& digest, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(digest.to_hex(), ctx);
  }
};
