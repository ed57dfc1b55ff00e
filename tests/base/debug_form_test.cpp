/*
 * Checks the debug text of values: records, tuples, optionals, lists, strings and floats. The two
 * sample types describe themselves through debug_fmt, and debug_string or dbg turns them into
 * text, also when one is nested in another.
 */
#include "base/debug_form.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vexil {
namespace {

struct TileId {
  uint32_t value;
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "TileId").field(value).finish(); }
};

struct Content {
  bool opaque;
  float scale;
  std::optional<TileId> tile;
  // Fields appear in the order of these calls, and the optional tile goes through TileId's own
  // debug_fmt inside `Some(...)`.
  void debug_fmt(DebugOut& out) const {
    DebugStruct(out, "Content")
        .field("opaque", opaque)
        .field("scale", scale)
        .field("tile", tile)
        .finish();
  }
};

TEST(DebugForm, RecordsTuplesOptionalsAndLists) {
  EXPECT_EQ(debug_string(TileId{5}), "TileId(5)");
  EXPECT_EQ(debug_string(Content{true, 2.0f, TileId{1}}),
            "Content { opaque: true, scale: 2.0, tile: Some(TileId(1)) }");
  EXPECT_EQ(debug_string(std::optional<int>{}), "None");
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  // Strings are quoted and inner quotes escaped, so the text of a"b is "a\"b".
  EXPECT_EQ(debug_string(std::string("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(fmt::format("key={}", dbg(TileId{3})), "key=TileId(3)");
}

TEST(DebugForm, FloatsReadBackExactly) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they read as floats. Very small and very large values switch
  // to an exponent: 0.0001 is still written out, 1.5e-5 is not.
  const Case cases[] = {
      {1.0f, "1.0"},       {0.5f, "0.5"},
      {1e-7f, "1e-7"},     {-2.0f, "-2.0"},
      {0.0f, "0.0"},       {100.0f, "100.0"},
      {0.1f, "0.1"},       {1e16f, "1e16"},
      {0.0001f, "0.0001"}, {123456.79f, "123456.79"},
      {1.5e-5f, "1.5e-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.value), c.text) << c.text;
  EXPECT_EQ(debug_string(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(debug_string(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(debug_string(0.1), "0.1");
}

}  // namespace
}  // namespace vexil
