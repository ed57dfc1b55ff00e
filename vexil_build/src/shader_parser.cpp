#include "vexil_build/src/shader_parser.h"

namespace vexil::build {

namespace {

constexpr std::string_view kIncludePrefix = "#include ";

}  // namespace

void ShaderSourceParser::parse(std::string_view source, const SourceLookup& lookup,
                               const SourceSink& sink) {
  size_t pos = 0;
  while (pos < source.size()) {
    size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.size() <= 8 || !line.starts_with(kIncludePrefix)) {
      sink(line);
      sink("\n");
      continue;
    }

    // Names are taken exactly as written: empty pieces and spaces around commas are kept, so a
    // malformed list fails at the lookup rather than being guessed at.
    std::string_view names = line.substr(kIncludePrefix.size());
    for (;;) {
      size_t comma = names.find(',');
      std::string_view name = names.substr(0, comma);
      if (included_.insert(std::string(name)).second) {
        ShaderText included = lookup(name);
        parse(included.view(), lookup, sink);
      } else {
        sink("// ");
        sink(name);
        sink(" is already included\n");
      }
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  }
}

std::string expand_shader_source(std::string_view source, const SourceLookup& lookup) {
  std::string out;
  ShaderSourceParser parser;
  parser.parse(source, lookup, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace vexil::build
