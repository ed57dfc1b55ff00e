/*
 * Indexes the generated entries by name; the map stores pointers to those entries and copies none
 * of them.
 */
#include "vexil_build/src/shader_source.h"

namespace vexil::shader_source {

const ShaderSourceEntry* ShaderSourceTable::find(std::string_view name) const {
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

const ShaderSourceTable& SHADERS() {
  static const ShaderSourceTable table = [] {
    ShaderSourceTable t;
    // With emplace, the first entry would win if a name occurred twice.
    for (const ShaderSourceEntry& entry : builtin_entries()) t.by_name.emplace(entry.name, &entry);
    return t;
  }();
  return table;
}

}  // namespace vexil::shader_source
