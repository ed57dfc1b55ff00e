/*
 * Checks how shader programs are put together from built-in sources or from an override directory,
 * and how they are digested. ProgramSourceInfo::create computes a digest from renderer, version,
 * name, features and expanded source, and compute_source then produces the text of one stage. An
 * optional directory selects where sources are read, and both calls must be given the same one for
 * digest and text to agree. Expected digests come from OpenSSL, expected texts are spelled out
 * over small fixture files, and fatal errors are observed in child processes.
 */
#include "vexil_build/src/shader.h"

#include "base/log.h"
#include "vexil_build/src/shader_source.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vexil::build {
namespace {

namespace fs = std::filesystem;
using shader_source::SHADERS;
using shader_source::ShaderSourceEntry;

// SHA-256 through OpenSSL's one-shot digest, apart from the hasher under test.
std::string reference_sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and stores the number of bytes written in length, 32 for
  // SHA-256.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two lower-case digits per byte, zero-padded, so that 0x0a gives "0a" and the text has 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Owns a freshly made directory and removes it with its contents on destruction. Pass it by
// reference: a copy would delete the directory when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, and the
    // path can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "vexil_shader_XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& file_name, std::string_view text) const {
    // Binary mode keeps CRLF and invalid bytes as given. The temporary stream closes at the end of
    // the statement, so the file is complete when write returns.
    std::ofstream(path_ / file_name, std::ios::binary) << text;
  }
  // Copies every built-in source into the directory.
  void write_builtins() const {
    // Files are named after the source with .glsl added, the form in which the override lookup
    // finds them.
    for (const ShaderSourceEntry& e : shader_source::builtin_entries())
      write(std::string(e.name) + ".glsl", e.source);
  }

 private:
  fs::path path_;
};

// An empty optional means that no directory is set and the built-in table is used.
const std::optional<fs::path> kBuiltin;

// The name must be in the table, since the result of find is dereferenced without a check.
std::string builtin_expansion(std::string_view name) {
  return expand_shader_source(SHADERS().find(name)->source, shader_source_lookup(kBuiltin));
}

// Collects the text after "#include " for every such line, with a comma list kept whole. An
// unfinished last line counts too, its end being taken as the end of the source.
std::vector<std::string> include_lines(std::string_view source) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(pos, end - pos);
    if (line.starts_with("#include ")) lines.emplace_back(line.substr(9));
    pos = end + 1;
  }
  return lines;
}

TEST(ShaderSourceTableTest, HoldsTheFortySourcesWithTheirIncludesAndExpansionDigests) {
  // One string stands for one include line, so brush_multi has eight: the shared list first and
  // then seven brushes on lines of their own.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"base", {}},
      {"brush", {}},
      {"brush_blend", {"shared,prim_shared,brush"}},
      {"brush_image", {"shared,prim_shared,brush"}},
      {"brush_linear_gradient", {"shared,prim_shared,brush"}},
      {"brush_mix_blend", {"shared,prim_shared,brush"}},
      {"brush_multi",
       {"shared,prim_shared,brush", "brush_image", "brush_solid", "brush_blend", "brush_mix_blend",
        "brush_linear_gradient", "brush_radial_gradient", "brush_opacity"}},
      {"brush_opacity", {"shared,prim_shared,brush"}},
      {"brush_radial_gradient", {"shared,prim_shared,brush"}},
      {"brush_solid", {"shared,prim_shared,brush"}},
      {"brush_yuv_image", {"shared,prim_shared,brush"}},
      {"clip_shared", {"rect,render_task,gpu_cache,transform"}},
      {"composite", {"shared"}},
      {"cs_blur", {"shared,prim_shared"}},
      {"cs_border_segment", {"shared,ellipse"}},
      {"cs_border_solid", {"shared,ellipse"}},
      {"cs_clear", {"shared"}},
      {"cs_clip_box_shadow", {"shared,clip_shared"}},
      {"cs_clip_image", {"shared,clip_shared"}},
      {"cs_clip_rectangle", {"shared,clip_shared,ellipse"}},
      {"cs_gradient", {"shared"}},
      {"cs_line_decoration", {"shared"}},
      {"cs_scale", {"shared,prim_shared"}},
      {"cs_svg_filter", {"shared,prim_shared"}},
      {"debug_color", {"shared,shared_other"}},
      {"debug_font", {"shared,shared_other"}},
      {"ellipse", {}},
      {"gpu_cache", {}},
      {"gpu_cache_update", {"base"}},
      {"pf_vector_cover", {"shared"}},
      {"pf_vector_stencil", {"shared"}},
      {"pls_init", {"shared"}},
      {"pls_resolve", {"shared"}},
      {"prim_shared", {"rect,render_task,gpu_cache,transform"}},
      {"ps_split_composite", {"shared,prim_shared"}},
      {"ps_text_run", {"shared,prim_shared"}},
      {"rect", {}},
      {"render_task", {}},
      {"shared", {"base"}},
      {"shared_other", {}},
      {"transform", {}},
  };
  ASSERT_EQ(expected.size(), 41u);
  // The entry list and the name index must have the same size; two entries with one name would
  // leave the index smaller.
  ASSERT_EQ(shader_source::builtin_entries().size(), expected.size());
  ASSERT_EQ(SHADERS().by_name.size(), expected.size());

  for (const auto& [name, includes] : expected) {
    SCOPED_TRACE(name);
    const ShaderSourceEntry* entry = SHADERS().find(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(include_lines(entry->source), includes);
    EXPECT_EQ(entry->source.find('\r'), std::string_view::npos);
    // The digest covers the expanded text, not the source as stored. A change in base therefore
    // changes the digest of every source that includes it, directly or through shared.
    EXPECT_EQ(entry->digest, reference_sha256_hex(builtin_expansion(name)));

    // Built-in texts are handed out without a copy.
    ShaderText text = get_shader_source(name, kBuiltin);
    EXPECT_TRUE(text.is_borrowed());
    // Equal data pointers prove that the view refers to the table's own memory; equal text alone
    // would also hold for a copy.
    EXPECT_EQ(text.view().data(), entry->source.data());
  }
  // Names compare as exact bytes.
  EXPECT_EQ(SHADERS().find("Base"), nullptr);
  EXPECT_EQ(SHADERS().find("base "), nullptr);
}

// The kind of line that may precede an #extension directive: blank, comment or preprocessor.
bool is_preamble_line(std::string_view line, bool& in_block_comment) {
  size_t first = line.find_first_not_of(" \t");
  // The open comment is handled first, because inside it even a line that looks like a statement
  // counts as preamble.
  if (in_block_comment) {
    size_t close = line.find("*/");
    if (close == std::string_view::npos) return true;
    in_block_comment = false;
    return is_preamble_line(line.substr(close + 2), in_block_comment);
  }
  if (first == std::string_view::npos) return true;
  line.remove_prefix(first);
  if (line.starts_with("#") || line.starts_with("//")) return true;
  if (line.starts_with("/*")) {
    in_block_comment = true;
    return is_preamble_line(line.substr(2), in_block_comment);
  }
  return false;
}

// Every extension directive must stand ahead of the first statement (drivers reject a late one),
// and the two stages of a program differ only in their third line.
TEST(ShaderAssemblyTest, EveryBuiltinStageKeepsExtensionsFirstAndStagesDifferOnlyInLineThree) {
  // With these features switched on, the extension blocks that depend on them are part of what is
  // checked.
  const std::string_view all_features[] = {"PIXEL_LOCAL_STORAGE", "TEXTURE_EXTERNAL",
                                           "ADVANCED_BLEND", "DUAL_SOURCE_BLENDING"};
  for (GlslVersion version : {GlslVersion::Glsl150, GlslVersion::GlslEs300}) {
    for (const ShaderSourceEntry& entry : shader_source::builtin_entries()) {
      SCOPED_TRACE(entry.name);
      ProgramSourceInfo info = ProgramSourceInfo::create("renderer", version, kBuiltin, entry.name,
                                                         shader_feature_text(all_features));
      // Both stages come from the same info object, so the stage argument is the one thing that
      // differs. Within the loop fs names the fragment text and hides the namespace alias.
      const std::string vs = info.compute_source(version, kBuiltin, ShaderStage::Vertex);
      const std::string fs = info.compute_source(version, kBuiltin, ShaderStage::Fragment);

      bool in_comment = false;
      bool seen_statement = false;
      size_t pos = 0;
      while (pos < vs.size()) {
        // Relies on the text ending in a newline, which the expansion adds where it is lacking.
        // Without one, end + 1 would wrap to 0 and the scan would start over.
        size_t end = vs.find('\n', pos);
        std::string_view line = std::string_view(vs).substr(pos, end - pos);
        pos = end + 1;
        // Leading blanks are skipped first, so an indented directive inside a conditional is
        // checked as well.
        if (line.find_first_not_of(" \t") != std::string_view::npos &&
            line.substr(line.find_first_not_of(" \t")).starts_with("#extension")) {
          EXPECT_FALSE(seen_statement) << "late directive: " << line;
        }
        // Runs for every line, even after a statement was seen, because the call also carries the
        // comment state forward.
        if (!is_preamble_line(line, in_comment)) seen_statement = true;
      }

      const std::string vs_line3 = "#define VX_VERTEX_SHADER\n";
      const std::string fs_line3 = "#define VX_FRAGMENT_SHADER\n";
      const size_t at = vs.find(vs_line3);
      ASSERT_NE(at, std::string::npos);
      // Replacing the one stage line must turn the vertex text into the fragment text byte for
      // byte, so a difference anywhere else fails the comparison.
      std::string swapped = vs;
      swapped.replace(at, vs_line3.size(), fs_line3);
      EXPECT_EQ(swapped, fs);
      // Two newlines before the stage line put it on line three, after the version and the name
      // comment.
      EXPECT_EQ(std::count(vs.begin(), vs.begin() + at, '\n'), 2);
    }
  }
}

// Small sources under the built-in names, so that every assembled text can be spelled out.
void write_fixture_sources(const TempDir& dir) {
  dir.write("base.glsl", "precision highp float;\n");
  dir.write("shared.glsl",
            "#ifdef VX_FEATURE_X\n#extension GL_X : require\n#endif\n#include base\n");
  dir.write("rect.glsl", "struct R { vec2 p0; };\r\n");
  dir.write("prim_shared.glsl", "#include shared,rect\nvoid prim() {}");
  dir.write("cs_gradient.glsl", "#include shared\nvoid main() {}\n");
  dir.write("cs_scale.glsl", "#include shared,prim_shared\nvoid main() {}\n");
}

TEST(ShaderAssemblyTest, StageTextsFollowTheAssemblyOrderExactly) {
  TempDir dir;
  write_fixture_sources(dir);
  const std::optional<fs::path> overrides = dir.path();

  struct Case {
    const char* name;
    GlslVersion version;
    ShaderStage stage;
    std::vector<std::string_view> features;
    std::string expected;
  };
  // The assembly order is version, name comment, stage define, texture width, one define per
  // feature, then the expanded source. In the last case cs_scale first expands shared with base,
  // then prim_shared, whose own request for shared becomes a comment before rect and its body
  // follow.
  const Case cases[] = {
      {"cs_gradient",
       GlslVersion::Glsl150,
       ShaderStage::Vertex,
       {},
       "#version 150\n"
       "// cs_gradient\n"
       "#define VX_VERTEX_SHADER\n"
       "#define VX_MAX_VERTEX_TEXTURE_WIDTH 1024U\n"
       "#ifdef VX_FEATURE_X\n#extension GL_X : require\n#endif\n"
       "precision highp float;\n"
       "void main() {}\n"},
      {"cs_gradient",
       GlslVersion::GlslEs300,
       ShaderStage::Fragment,
       {"ALPHA_PASS", "DITHERING"},
       "#version 300 es\n"
       "// cs_gradient\n"
       "#define VX_FRAGMENT_SHADER\n"
       "#define VX_MAX_VERTEX_TEXTURE_WIDTH 1024U\n"
       "#define VX_FEATURE_ALPHA_PASS\n"
       "#define VX_FEATURE_DITHERING\n"
       "#ifdef VX_FEATURE_X\n#extension GL_X : require\n#endif\n"
       "precision highp float;\n"
       "void main() {}\n"},
      {"cs_scale",
       GlslVersion::Glsl150,
       ShaderStage::Fragment,
       {"X"},
       "#version 150\n"
       "// cs_scale\n"
       "#define VX_FRAGMENT_SHADER\n"
       "#define VX_MAX_VERTEX_TEXTURE_WIDTH 1024U\n"
       "#define VX_FEATURE_X\n"
       "#ifdef VX_FEATURE_X\n#extension GL_X : require\n#endif\n"
       "precision highp float;\n"
       "// shared is already included\n"
       "struct R { vec2 p0; };\n"
       "void prim() {}\n"
       "void main() {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ProgramSourceInfo info = ProgramSourceInfo::create("renderer", c.version, overrides, c.name,
                                                       shader_feature_text(c.features));
    EXPECT_EQ(info.base_name, c.name);
    EXPECT_EQ(info.compute_source(c.version, overrides, c.stage), c.expected);
  }
}

TEST(ProgramSourceDigestTest, HashesThePrologueFeaturesAndSourceDigest) {
  const std::string features = shader_feature_text(std::vector<std::string_view>{"ALPHA_PASS"});
  // In the hashed prologue DUMMY stands where the stage texts have their define line, so the
  // digest does not depend on the stage. The texture width line is not part of it.
  const std::string prologue_es = "#version 300 es\n// cs_scale\nDUMMY";

  // Built-in: the table's digest text of the main source.
  ProgramSourceInfo builtin =
      ProgramSourceInfo::create("llvmpipe", GlslVersion::GlslEs300, kBuiltin, "cs_scale", features);
  // The order is renderer, prologue, features, then the source digest as 64 characters of hex text
  // rather than 32 raw bytes. The outer hash runs over this joined string.
  const std::string builtin_hex = reference_sha256_hex(
      "llvmpipe" + prologue_es + features + reference_sha256_hex(builtin_expansion("cs_scale")));
  EXPECT_EQ(builtin.digest.to_hex(), builtin_hex);
  EXPECT_EQ(fmt::format("{}", builtin.digest), builtin_hex);
  EXPECT_EQ(builtin.features, features);

  // Override directory: a digest computed over the directory's expansion.
  TempDir dir;
  write_fixture_sources(dir);
  // The same features and renderer as above, so the source digest is the one part that changes
  // between the two cases.
  ProgramSourceInfo overridden = ProgramSourceInfo::create("llvmpipe", GlslVersion::GlslEs300,
                                                           dir.path(), "cs_scale", features);
  // shared brings the extension block and base, prim_shared then repeats shared as a comment and
  // adds rect without its CR. The inner hash is taken over this text.
  const std::string expansion =
      "#ifdef VX_FEATURE_X\n#extension GL_X : require\n#endif\nprecision highp float;\n"
      "// shared is already included\nstruct R { vec2 p0; };\nvoid prim() {}\nvoid main() {}\n";
  EXPECT_EQ(overridden.digest.to_hex(), reference_sha256_hex("llvmpipe" + prologue_es + features +
                                                             reference_sha256_hex(expansion)));
}

TEST(ProgramSourceDigestTest, ChangesWithEveryInputAndNotWithTheSourceOfIdenticalTexts) {
  TempDir copies;
  copies.write_builtins();
  auto digest = [](std::string_view renderer, GlslVersion version,
                   const std::optional<fs::path>& dir, std::string_view name,
                   std::vector<std::string_view> features) {
    return ProgramSourceInfo::create(renderer, version, dir, name, shader_feature_text(features))
        .digest;
  };
  const auto v150 = GlslVersion::Glsl150;
  const ProgramSourceDigest base = digest("r", v150, kBuiltin, "brush_solid", {"A", "B"});

  // Copies of the built-in texts in a directory give the built-in digests, so the place a source
  // was read from leaves no trace. The table's stored digest and one computed on the spot must
  // agree for this.
  for (std::string_view name : {"brush_solid", "cs_clip_rectangle", "gpu_cache_update"}) {
    EXPECT_EQ(digest("r", v150, copies.path(), name, {"A", "B"}),
              digest("r", v150, kBuiltin, name, {"A", "B"}))
        << name;
  }
  // Each comparison changes one input against base: feature order, feature set, renderer, version
  // and name.
  EXPECT_NE(digest("r", v150, kBuiltin, "brush_solid", {"B", "A"}), base);
  EXPECT_NE(digest("r", v150, kBuiltin, "brush_solid", {"A"}), base);
  EXPECT_NE(digest("s", v150, kBuiltin, "brush_solid", {"A", "B"}), base);
  EXPECT_NE(digest("r", GlslVersion::GlslEs300, kBuiltin, "brush_solid", {"A", "B"}), base);
  EXPECT_NE(digest("r", v150, kBuiltin, "brush_image", {"A", "B"}), base);

  // Different feature orders also give different texts.
  ProgramSourceInfo ab =
      ProgramSourceInfo::create("r", v150, kBuiltin, "brush_solid",
                                shader_feature_text(std::vector<std::string_view>{"A", "B"}));
  ProgramSourceInfo ba =
      ProgramSourceInfo::create("r", v150, kBuiltin, "brush_solid",
                                shader_feature_text(std::vector<std::string_view>{"B", "A"}));
  EXPECT_NE(ab.compute_source(v150, kBuiltin, ShaderStage::Vertex),
            ba.compute_source(v150, kBuiltin, ShaderStage::Vertex));
}

TEST(ShaderOverrideTest, AFileInTheDirectoryReplacesTheBuiltinSource) {
  TempDir dir;
  // All sources are copied first because the directory must supply the whole include tree of
  // cs_clip_rectangle; ellipse is then overwritten.
  dir.write_builtins();
  dir.write("ellipse.glsl", "float replaced_ellipse() { return 1.0; }\n");

  const ShaderText text = get_shader_source("ellipse", dir.path());
  // Text read from a file is owned by the ShaderText, unlike a built-in one, which points into the
  // table.
  EXPECT_FALSE(text.is_borrowed());
  EXPECT_EQ(text.view(), "float replaced_ellipse() { return 1.0; }\n");

  const auto v150 = GlslVersion::Glsl150;
  ProgramSourceInfo overridden =
      ProgramSourceInfo::create("r", v150, dir.path(), "cs_clip_rectangle", "");
  ProgramSourceInfo builtin =
      ProgramSourceInfo::create("r", v150, kBuiltin, "cs_clip_rectangle", "");
  // cs_clip_rectangle itself is unchanged. The digest differs because ellipse, which it includes,
  // was replaced.
  EXPECT_NE(overridden.digest, builtin.digest);
  const std::string vs = overridden.compute_source(v150, dir.path(), ShaderStage::Vertex);
  EXPECT_NE(vs.find("float replaced_ellipse() { return 1.0; }\n"), std::string::npos);
  EXPECT_EQ(builtin.compute_source(v150, kBuiltin, ShaderStage::Vertex).find("replaced_ellipse"),
            std::string::npos);
}

using ShaderSourceDeathTest = ::testing::Test;

TEST(ShaderSourceDeathTest, MissingBuiltinNamesAreFatal) {
  // These fail for different reasons: a leading space makes " prim_shared" a name of its own, the
  // next two ask for an empty name, and Shared differs from shared by case.
  const char* sources[] = {"#include shared, prim_shared\n", "#include shared,\n", "#include \n",
                           "#include Shared\n"};
  for (const char* source : sources) {
    EXPECT_DEATH(expand_shader_source(source, shader_source_lookup(kBuiltin)),
                 "^Shader not found\n$")
        << source;
  }
  EXPECT_DEATH(get_shader_source("nope", kBuiltin), "^Shader not found\n$");
}

TEST(ShaderSourceDeathTest, ProgramNameMustBeBuiltinEvenWithADirectory) {
  TempDir dir;
  // The file exists and could be read, so the death shows that a program name is checked against
  // the built-in table even when a directory is given.
  dir.write("custom.glsl", "void main() {}\n");
  EXPECT_DEATH(ProgramSourceInfo::create("r", GlslVersion::Glsl150, dir.path(), "custom", ""),
               "^Shader not found\n$");
}

TEST(ShaderSourceDeathTest, OverrideDirectoryFailuresAreFatal) {
  TempDir dir;
  write_fixture_sources(dir);
  dir.write("cs_blur.glsl", "#include shared,prim_shared,missing\n");
  // The bytes FF and FE never occur in UTF-8, so the file exists and can be read but fails the
  // text check.
  dir.write("cs_svg_filter.glsl", std::string_view("bad \xff\xfe bytes\n"));
  // A directory under a source's file name: the path exists, yet it cannot be read as a file.
  fs::create_directory(dir.path() / "composite.glsl");
  const std::optional<fs::path> overrides = dir.path();
  // Calling create is enough, because the digest already needs the full expansion and so reads
  // every included file.
  auto assemble = [&](const char* name) {
    ProgramSourceInfo::create("r", GlslVersion::Glsl150, overrides, name, "");
  };

  const std::string missing = (dir.path() / "missing.glsl").string();
  EXPECT_DEATH(assemble("cs_blur"), "^Shader not found \"" + missing + "\"\n$");
  // cs_line_decoration is a built-in name, but the directory has no file for it. The lookup does
  // not fall back to the built-in text and reports the path it tried.
  EXPECT_DEATH(
      assemble("cs_line_decoration"),
      "^Shader not found \"" + (dir.path() / "cs_line_decoration.glsl").string() + "\"\n$");
  // Here the path exists but reading fails, and the message has no path, unlike the one for an
  // absent file.
  EXPECT_DEATH(assemble("composite"), "^Shader not found\n$");
  EXPECT_DEATH(assemble("cs_svg_filter"), "is not UTF-8 text");

  // An empty include name is no name, even beside a file called ".glsl".
  dir.write(".glsl", "void stray() {}\n");
  // The stray file would match an empty name with .glsl added, so the death shows that the empty
  // name is rejected before a file is opened.
  for (const char* source : {"#include shared,\n", "#include \n"}) {
    dir.write("cs_gradient.glsl", source);
    EXPECT_DEATH(assemble("cs_gradient"), "^Shader not found\n$") << source;
  }
}

TEST(ShaderSourceDeathTest, NamesThatWouldLeaveTheDirectoryAreRefusedWithALogLine) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  // The target file really exists, so its refusal comes from the form of the name and not from an
  // absent file.
  dir.write("sub/inner.glsl", "void inner() {}\n");
  dir.write("cs_scale.glsl", "#include shared\n");
  // Covers a subdirectory, a step up that leads to a sibling file, the bare parent name and a
  // backslash as separator.
  const char* names[] = {"sub/inner", "../cs_scale", "..", "sub\\inner"};
  for (const char* name : names) {
    // The pattern has no start anchor, unlike those of the other tests, because the refusal is
    // logged ahead of the fatal message.
    EXPECT_DEATH(get_shader_source(name, dir.path()),
                 "Refusing shader name .*not a file name inside the override directory.*"
                 "Shader not found\n$")
        << name;
  }
  // An include line is held to the same rule.
  dir.write("cs_gradient.glsl", "#include sub/inner\n");
  // The program name is acceptable here; the refused one comes from inside the file and is quoted
  // in the log line.
  EXPECT_DEATH(ProgramSourceInfo::create("r", GlslVersion::Glsl150, dir.path(), "cs_gradient", ""),
               "Refusing shader name \"sub/inner\".*Shader not found\n$");
}

}  // namespace
}  // namespace vexil::build
