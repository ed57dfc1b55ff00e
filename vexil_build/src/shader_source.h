// The built-in table of GLSL sources, embedded at build time from shaders/*.glsl. Each entry holds
// the source text and the SHA-256 digest text of its include expansion within this table.
#pragma once

#include "base/hash.h"

#include <span>
#include <string_view>

namespace vexil::shader_source {

struct ShaderSourceEntry {
  std::string_view name;
  std::string_view source;
  // 64 lowercase hexadecimal digits.
  std::string_view digest;
};

// The generated entries, sorted by name (defined in the generated source).
std::span<const ShaderSourceEntry> builtin_entries();

struct ShaderSourceTable {
  HashMap<std::string_view, const ShaderSourceEntry*> by_name;

  // The entry of `name` (exact bytes), or null.
  const ShaderSourceEntry* find(std::string_view name) const;
};

// The process-wide table, built once on first use (from any thread) and never changed.
const ShaderSourceTable& SHADERS();

}  // namespace vexil::shader_source
