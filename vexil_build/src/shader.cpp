/*
 * Finds shader sources by name, either in the built-in table or in an override directory, and
 * turns them into program text and digests. ProgramSourceInfo::create hashes the pieces of a
 * program in the order in which compute_source later writes them, with one placeholder for the
 * stage define. Both reach sources through shader_source_lookup, which also serves the parser's
 * include requests, so main and included files obey the same name checks. Bad names and unreadable
 * files end in a fatal error rather than a returned one.
 */
#include "vexil_build/src/shader.h"

#include "base/fatal.h"
#include "base/log.h"
#include "vexil_build/src/data_texture.h"
#include "vexil_build/src/shader_source.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace vexil::build {

namespace {

constexpr std::string_view kLogTarget = "vexil::device::gl";

const shader_source::ShaderSourceEntry& builtin_entry(std::string_view name) {
  const shader_source::ShaderSourceEntry* entry = shader_source::SHADERS().find(name);
  if (entry == nullptr) fatal("Shader not found");
  return *entry;
}

// A name from an include line or a program names a file inside the override directory only.
bool is_plain_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; without it the view would end before
  // that character.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Strict decoder: the lead byte gives the number of continuation bytes and the smallest code point
// allowed for that length. For example, E2 82 AC starts with 2, gains six bits per following byte
// and becomes 0x20AC, which is above the minimum of 0x800 and passes.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    // The subtraction cannot wrap because i < n.
    if (n - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Rejects overlong forms, values beyond Unicode's range and surrogates. C0 80 decodes to 0,
    // below its minimum of 0x80, so it fails.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void append_prologue(std::string& out, GlslVersion version, std::string_view name) {
  out.append(version_line(version));
  out.append("// ");
  out.append(name);
  out.append("\n");
}

}  // namespace

std::string_view version_line(GlslVersion version) {
  switch (version) {
    case GlslVersion::Glsl150: return "#version 150\n";
    case GlslVersion::GlslEs300: return "#version 300 es\n";
  }
  // Reached only when the value is none of the enumerators, for instance after a bad cast.
  fatal("unknown GLSL version");
}

std::string_view stage_define(ShaderStage stage) {
  switch (stage) {
    case ShaderStage::Vertex: return "#define VX_VERTEX_SHADER\n";
    case ShaderStage::Fragment: return "#define VX_FRAGMENT_SHADER\n";
  }
  fatal("unknown shader stage");
}

std::string shader_feature_text(std::span<const std::string_view> features) {
  std::string text =
      fmt::format("#define VX_MAX_VERTEX_TEXTURE_WIDTH {}U\n", MAX_VERTEX_TEXTURE_WIDTH);
  for (std::string_view feature : features) {
    text.append("#define VX_FEATURE_");
    text.append(feature);
    text.append("\n");
  }
  return text;
}

std::string shader_source_from_file(const std::filesystem::path& path) {
  // With the error code the filesystem queries do not throw on a failed lookup; exists then
  // returns false and the fatal path below is taken.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    fatalf("Shader not found {}", debug_string(path.string()));
  if (std::filesystem::is_directory(path, ec)) fatal("Shader not found");
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) fatal("Shader not found");
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) fatalf("Shader source {} cannot be read", debug_string(path.string()));
  if (!is_utf8(text)) fatalf("Shader source {} is not UTF-8 text", debug_string(path.string()));
  return text;
}

ShaderText get_shader_source(std::string_view name,
                             const std::optional<std::filesystem::path>& override_directory) {
  if (!override_directory) return ShaderText::borrowed(builtin_entry(name).source);
  // An empty name (a bare "#include " or a trailing comma) names no source, even where a file
  // called ".glsl" exists.
  if (name.empty()) fatal("Shader not found");
  if (!is_plain_file_name(name)) {
    VX_ERROR(kLogTarget,
             "Refusing shader name {}: not a file name inside the override directory {}",
             debug_string(name), debug_string(override_directory->string()));
    fatal("Shader not found");
  }
  std::string file_name(name);
  file_name.append(".glsl");
  return ShaderText::owned(shader_source_from_file(*override_directory / file_name));
}

SourceLookup shader_source_lookup(const std::optional<std::filesystem::path>& override_directory) {
  // Captures a copy of the optional path, so the returned lookup may outlive the argument it was
  // made from.
  return [override_directory](std::string_view name) {
    return get_shader_source(name, override_directory);
  };
}

ProgramSourceInfo ProgramSourceInfo::create(
    std::string_view renderer_name, GlslVersion version,
    const std::optional<std::filesystem::path>& override_directory, std::string_view name,
    std::string features) {
  const shader_source::ShaderSourceEntry& entry = builtin_entry(name);

  Sha256 hasher;
  hasher.update(renderer_name);
  hasher.update(version_line(version));
  hasher.update("// ");
  hasher.update(name);
  hasher.update("\n");
  // Stands in for the stage define, so that both stages share one digest.
  hasher.update("DUMMY");
  hasher.update(features);
  if (!override_directory) {
    // This is hex text, and the other branch also feeds hex text, so a directory whose expansion
    // equals the built-in one yields the same program digest.
    hasher.update(entry.digest);
  } else {
    Sha256 source_hasher;
    SourceLookup lookup = shader_source_lookup(override_directory);
    ShaderText main = lookup(entry.name);
    ShaderSourceParser parser;
    // Hashes the expansion piece by piece as the parser emits it, without building the whole text
    // in memory.
    parser.parse(main.view(), lookup,
                 [&source_hasher](std::string_view piece) { source_hasher.update(piece); });
    hasher.update(hex_digest_text(source_hasher.finish()));
  }

  // Takes the name from the table entry and not from the parameter, because base_name is a view
  // and must not depend on the caller's string.
  return ProgramSourceInfo{entry.name, std::move(features),
                           ProgramSourceDigest::from_hasher(std::move(hasher))};
}

std::string ProgramSourceInfo::compute_source(
    GlslVersion version, const std::optional<std::filesystem::path>& override_directory,
    ShaderStage stage) const {
  std::string out;
  append_prologue(out, version, base_name);
  out.append(stage_define(stage));
  out.append(features);
  SourceLookup lookup = shader_source_lookup(override_directory);
  // Holds the text for the whole parse: with an override directory it owns the file contents that
  // the parser's views point into.
  ShaderText main = lookup(base_name);
  ShaderSourceParser parser;
  parser.parse(main.view(), lookup, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace vexil::build
