/*
 * Checks the expansion of #include lines in shader sources, and the SHA-256 hasher beside it. A
 * parser walks a source line by line, asks a lookup function for each new name and sends the
 * pieces of text to a sink; a name seen before yields a comment instead. The fixture serves texts
 * from memory and records the names asked for, so the tests can check both the output and the
 * lookups.
 */
#include "vexil_build/src/shader_parser.h"

#include "vexil_build/src/sha256.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vexil::build {
namespace {

// A small in-memory source set; records every name looked up, in order.
struct FixtureLookup {
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> sources;
  std::vector<std::string> requested;

  // The returned function captures this, and the texts it hands out are views into the map, so the
  // fixture must outlive the parse and its sources must stay unchanged meanwhile.
  SourceLookup lookup() {
    return [this](std::string_view name) {
      requested.emplace_back(name);
      auto it = sources.find(name);
      // An unknown name gives an empty text here instead of ending the process, which lets the
      // tests use names that have no source.
      return ShaderText::borrowed(it == sources.end() ? std::string_view() : it->second);
    };
  }
};

struct ExpansionCase {
  const char* what;
  std::string source;
  std::string expected;
};

TEST(ShaderSourceParserTest, ExpandsSourcesByTheLineRules) {
  FixtureLookup fixture;
  fixture.sources = {
      {"base", "B1\nB2\n"},
      {"shared", "S1\n#include base\nS2\n"},
      {"prim_shared", "#include shared,rect\nP\n"},
      {"rect", "R\n"},
  };
  // In the first case shared yields S1, then base inside it, then S2. prim_shared asks for shared
  // again and gets the comment, then adds R and P, and M comes last.
  const ExpansionCase cases[] = {
      {"nested repeat becomes a comment; each source expands once, depth first",
       "#include shared,prim_shared\nM\n",
       "S1\nB1\nB2\nS2\n// shared is already included\nR\nP\nM\n"},
      {"a name repeated within one line", "#include rect,rect\n",
       "R\n// rect is already included\n"},
      {"conditionals around an include do not stop it", "#ifdef X\n#include rect\n#endif\n",
       "#ifdef X\nR\n#endif\n"},
      {"a last line without a newline gets one", "a\nb", "a\nb\n"},
      {"CRLF line ends come out as LF, only one CR is dropped", "a\r\nb\r\r\n\r\n", "a\nb\r\n\n"},
      {"empty lines are kept", "\n\na\n", "\n\na\n"},
      {"an empty source emits nothing", "", ""},
      {"a bare #include of 8 bytes is copied through", "#include\n", "#include\n"},
      {"an indented include is copied through", "  #include rect\n", "  #include rect\n"},
      {"#include needs the space", "#include\trect\n#includerect\n",
       "#include\trect\n#includerect\n"},
      {"an include line may end the source without a newline", "X\n#include rect", "X\nR\n"},
  };
  // One fixture serves all cases, yet rect expands anew in several of them: the memory of included
  // names belongs to a single expansion.
  for (const ExpansionCase& c : cases) {
    EXPECT_EQ(expand_shader_source(c.source, fixture.lookup()), c.expected) << c.what;
  }
}

TEST(ShaderSourceParserTest, IncludeNamesAreTakenExactlyAsWritten) {
  struct Case {
    const char* line;
    std::vector<std::string> requested;
  };
  // Names are split at commas and nowhere trimmed, so a space stays part of the name and a
  // trailing or doubled comma produces an empty one.
  const Case cases[] = {
      {"#include a, b\n", {"a", " b"}},    {"#include a,\n", {"a", ""}},    {"#include \n", {""}},
      {"#include a,,b\n", {"a", "", "b"}}, {"#include Base \n", {"Base "}},
  };
  for (const Case& c : cases) {
    FixtureLookup fixture;
    expand_shader_source(c.line, fixture.lookup());
    EXPECT_EQ(fixture.requested, c.requested) << c.line;
  }
}

TEST(ShaderSourceParserTest, OneParserRemembersIncludesAcrossCalls) {
  FixtureLookup fixture;
  fixture.sources = {{"a", "A\n"}};
  std::string out;
  ShaderSourceParser parser;
  auto sink = [&out](std::string_view piece) { out.append(piece); };
  // Both calls use the same parser, so the second finds the name already included and makes no
  // lookup.
  parser.parse("#include a\n", fixture.lookup(), sink);
  parser.parse("#include a\n", fixture.lookup(), sink);
  EXPECT_EQ(out, "A\n// a is already included\n");
  EXPECT_EQ(fixture.requested, std::vector<std::string>{"a"});
}

TEST(Sha256Test, MatchesKnownDigestsWhetherFedAtOnceOrInPieces) {
  struct Case {
    std::vector<std::string_view> pieces;
    const char* hex;
  };
  // The last message is 56 bytes long. With the padding byte and the 8-byte length it no longer
  // fits one 64-byte block, so finish has to process a second one.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    Sha256 hasher;
    for (std::string_view p : c.pieces) hasher.update(p);
    EXPECT_EQ(hex_digest_text(hasher.finish()), c.hex);
  }
  EXPECT_EQ(sha256_hex("abc"), cases[1].hex);
}

}  // namespace
}  // namespace vexil::build
