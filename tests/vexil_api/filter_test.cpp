// Filter records: encoded widths and round trips, input resolution, composite codes and the
// sanitisers.
#include "vexil_api/src/filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "base/log.h"

namespace vexil::api {
namespace {

using bytewise::Bytes;
using bytewise::ByteSlice;
using FT = ComponentTransferFuncType;
using K = FilterPrimitiveKind;
using In = FilterPrimitiveInput;

// Each component is a power of two or a short sum of them, so the values are exact floats and can
// be compared with == after a round trip.
constexpr ColorF kColor{0.125f, 0.25f, 0.5f, 0.75f};

// Twenty different coefficients, 0 to 9.5 in steps of 0.5, so a skipped, repeated or swapped
// element cannot read back as equal.
std::array<float, 20> matrix() {
  std::array<float, 20> m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(i) * 0.5f;
  return m;
}

// Starts from an empty vector, so the size of the result is the encoded width and byte 0 is the
// first byte written, which for an enumeration of alternatives is its tag.
template <typename T>
Bytes encode(const T& value) {
  Bytes bytes;
  bytewise::poke_into_vec(value, bytes);
  return bytes;
}

// Encodes, checks the width, then reads back from the bytes followed by a red zone.
template <typename T>
void expect_round_trip(const T& value, size_t width) {
  SCOPED_TRACE(debug_string(value));
  Bytes bytes = encode(value);
  // A fatal assertion leaves only this helper, so after a wrong width the caller's loop still goes
  // on to its next case.
  ASSERT_EQ(bytes.size(), width);
  bytes.resize(bytes.size() + bytewise::max_size_of<T>, 0);
  T back{};
  ByteSlice rest = bytewise::peek_from_slice(ByteSlice(bytes), back);
  // The red zone is max_size_of<T> zero bytes and peek_from_slice returns what it did not read. A
  // remainder of exactly that size proves that the reader took as many bytes as the writer
  // produced; a shorter one means that it ran past the value.
  EXPECT_EQ(rest.size(), bytewise::max_size_of<T>);
  EXPECT_TRUE(back == value) << "came back as " << debug_string(back);
}

TEST(FilterOpTest, EveryOpEncodesAtItsWidthAndReadsBack) {
  struct Case {
    FilterOp op;
    size_t size;
  };
  // A width is one tag byte plus the payload. Blur is 1 + 4 = 5, ColorMatrix is 1 + 20 * 4 = 81,
  // and DropShadow is 1 + 8 for the offset + 16 for the colour + 4 for the blur = 29. Opacity has
  // its own tag, the binding and a second float: a plain value gives 1 + (1 + 4) + 4 = 10, a bound
  // one 1 + (1 + 8 + 4) + 4 = 18.
  const Case cases[] = {
      {{FilterOp::Identity{}}, 1},
      {{FilterOp::Blur{2.5f}}, 5},
      {{FilterOp::Brightness{0.5f}}, 5},
      {{FilterOp::Contrast{1.5f}}, 5},
      {{FilterOp::Grayscale{0.25f}}, 5},
      {{FilterOp::HueRotate{90}}, 5},
      {{FilterOp::Invert{1}}, 5},
      {{FilterOp::Opacity{PropertyBinding<float>::plain(0.5f), 0.5f}}, 10},
      {{FilterOp::Opacity{PropertyBinding<float>::binding({IdNamespace{2}, 3}, 0.25f), 0.75f}}, 18},
      {{FilterOp::Saturate{2}}, 5},
      {{FilterOp::Sepia{0.5f}}, 5},
      {{FilterOp::DropShadow{Shadow{{1, 2}, kColor, 3}}}, 29},
      {{FilterOp::ColorMatrix{matrix()}}, 81},
      {{FilterOp::SrgbToLinear{}}, 1},
      {{FilterOp::LinearToSrgb{}}, 1},
      {{FilterOp::ComponentTransfer{}}, 1},
      {{FilterOp::Flood{kColor}}, 17},
  };
  std::set<uint8_t> tags;
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.op)[0], c.op.tag());
    tags.insert(c.op.tag());
    expect_round_trip(c.op, c.size);
  }
  // The table has 17 rows but Opacity appears twice, plain and bound, so 16 different tags are
  // expected. Two ops sharing a tag would make the set smaller. A new op needs a row above and a
  // higher count here.
  EXPECT_EQ(tags.size(), 16u);
  EXPECT_TRUE(FilterOp{} == FilterOp{FilterOp::Identity{}});
}

TEST(FilterOpTest, OpacityWithABindingLaysOutTagBindingFallbackOpacity) {
  Bytes b = encode(FilterOp{
      FilterOp::Opacity{PropertyBinding<float>::binding({IdNamespace{2}, 3}, 0.25f), 0.75f}});
  ASSERT_EQ(b.size(), 18u);
  // Tag 7 for Opacity, tag 1 for the bound form, then namespace 2 and id 3 as 32-bit integers with
  // the low byte first. A round trip alone would not notice if writer and reader changed their
  // field order together; these fixed bytes do.
  const Bytes head{7, 1, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), head);
  float fallback, opacity;
  // The floats are copied out because a byte buffer gives no float alignment at offsets 10 and 14.
  // The fallback comes before the op's own opacity, and the two differ so that a swap shows.
  std::memcpy(&fallback, b.data() + 10, 4);
  std::memcpy(&opacity, b.data() + 14, 4);
  EXPECT_EQ(fallback, 0.25f);
  EXPECT_EQ(opacity, 0.75f);
}

TEST(FilterPrimitiveTest, EveryKindEncodesAtItsWidthAndReadsBack) {
  const In idx = In::primitive_index(4);
  const CompositeOperator arithmetic{CompositeOperator::Arithmetic{{1, 2, 3, 4}}};
  struct Case {
    FilterPrimitive primitive;
    size_t size;
  };
  // A node is the kind's tag, its fields and one byte for the colour space. An input is 1 byte for
  // source or previous and 9 for an index, which adds 64 bits. So Blur on an index is 1 + 9 + 4 +
  // 1 = 15, and the arithmetic Composite is 1 + 9 + 9 + (1 + 16) + 1 = 37.
  const Case cases[] = {
      {{{K::Identity{In::source()}}, ColorSpace::Srgb}, 3},
      {{{K::Blend{In::previous(), idx, MixBlendMode::Screen}}, ColorSpace::LinearRgb}, 13},
      {{{K::Flood{kColor}}, ColorSpace::Srgb}, 18},
      {{{K::Blur{idx, 3}}, ColorSpace::Srgb}, 15},
      {{{K::Opacity{In::previous(), 0.5f}}, ColorSpace::Srgb}, 7},
      {{{K::ColorMatrix{idx, matrix()}}, ColorSpace::LinearRgb}, 91},  // the largest node
      {{{K::DropShadow{In::source(), Shadow{{1, 2}, kColor, 3}}}, ColorSpace::Srgb}, 31},
      {{{K::ComponentTransfer{idx}}, ColorSpace::Srgb}, 11},
      {{{K::Offset{In::source(), {5, -6}}}, ColorSpace::Srgb}, 11},
      {{{K::Composite{idx, In::source(), CompositeOperator{CompositeOperator::Xor{}}}},
        ColorSpace::Srgb},
       13},
      {{{K::Composite{idx, idx, arithmetic}}, ColorSpace::Srgb}, 37},
  };
  for (const Case& c : cases) expect_round_trip(c.primitive, c.size);

  // A default node passes the source through in sRGB, and a default operator is Over; the graphs
  // below that write {} for the operator rely on the latter.
  FilterPrimitive defaults;
  EXPECT_TRUE(defaults.kind == FilterPrimitiveKind{K::Identity{In::source()}});
  EXPECT_EQ(defaults.color_space, ColorSpace::Srgb);
  EXPECT_TRUE(CompositeOperator{} == CompositeOperator{CompositeOperator::Over{}});
}

TEST(FilterPrimitiveTest, InputToIndex) {
  struct Case {
    In input;
    uint64_t current;
    std::optional<uint64_t> index;
  };
  // An input is resolved relative to the node that reads it, at position current. No index means
  // the source content: previous gives 2 at node 3, but node 0 has no predecessor and falls back
  // to the source.
  const Case cases[] = {
      {In::source(), 0, std::nullopt},
      {In::source(), 5, std::nullopt},
      {In::previous(), 0, std::nullopt},
      {In::previous(), 3, 2},
      {In::primitive_index(1), 3, 1},
      {In::primitive_index(9), 3, 9},  // as it stands: sanitize is what bounds it
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.input.to_index(c.current), c.index) << debug_string(c.input) << " at " << c.current;
}

TEST(FilterPrimitiveTest, CompositeOperatorShaderCodes) {
  using C = CompositeOperator;
  struct Case {
    C op;
    int32_t code;
  };
  // The codes do not follow the order of these rows: Out is 2 and Atop is 3. They are numbers
  // shared with shader code, so they have to stay fixed even if the alternatives are reordered.
  const Case cases[] = {
      {{C::Over{}}, 0}, {{C::In{}}, 1},      {{C::Atop{}}, 3},       {{C::Out{}}, 2},
      {{C::Xor{}}, 4},  {{C::Lighter{}}, 5}, {{C::Arithmetic{}}, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op.as_int(), c.code) << debug_string(c.op);
}

TEST(FilterPrimitiveTest, SanitizeClampsAmounts) {
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    K kind;
    K expected;
  };
  // Blur radii are capped at 300, while opacity and colour components are held to 0 to 1. NaN
  // fails every ordered comparison, so it needs an expected result of its own: it becomes the
  // upper limit, 300 for a blur and 1 for opacity or alpha, not 0.
  const Case cases[] = {
      {"blur 1000", {K::Blur{In::source(), 1000}}, {K::Blur{In::source(), 300}}},
      {"blur NaN", {K::Blur{In::source(), nan}}, {K::Blur{In::source(), 300}}},
      {"blur 5 kept", {K::Blur{In::source(), 5}}, {K::Blur{In::source(), 5}}},
      {"flood out of range and NaN", {K::Flood{{2, -1, 0.5f, nan}}}, {K::Flood{{1, 0, 0.5f, 1}}}},
      {"opacity above 1", {K::Opacity{In::source(), 1.5f}}, {K::Opacity{In::source(), 1}}},
      {"opacity below 0", {K::Opacity{In::source(), -2}}, {K::Opacity{In::source(), 0}}},
      {"opacity NaN", {K::Opacity{In::source(), nan}}, {K::Opacity{In::source(), 1}}},
      {"drop shadow blur",
       {K::DropShadow{In::source(), Shadow{{1, 2}, kColor, 1000}}},
       {K::DropShadow{In::source(), Shadow{{1, 2}, kColor, 300}}}},
      {"colour matrix unchanged",
       {K::ColorMatrix{In::source(), matrix()}},
       {K::ColorMatrix{In::source(), matrix()}}},
  };
  for (const Case& c : cases) {
    FilterPrimitive p{c.kind, ColorSpace::LinearRgb};
    // The argument is the node's position in its graph. At 0 no earlier node exists, but these
    // kinds read the source or nothing, so only their amounts can change.
    p.sanitize(0);
    EXPECT_TRUE(p.kind == c.expected) << c.what << ": " << debug_string(p.kind);
    EXPECT_EQ(p.color_space, ColorSpace::LinearRgb);
  }
}

TEST(FilterPrimitiveTest, SanitizeSendsInputsThatAreNotEarlierNodesToTheSource) {
  // The sink has to exist before the graph is sanitised, because the number of warnings is checked
  // at the end.
  log::CaptureSink sink(log::Level::Warn);
  std::vector<FilterPrimitive> graph = {
      {{K::Flood{kColor}}, ColorSpace::Srgb},
      {{K::Blur{In::primitive_index(0), 2}}, ColorSpace::Srgb},        // earlier: kept
      {{K::Opacity{In::primitive_index(2), 0.5f}}, ColorSpace::Srgb},  // itself
      {{K::Blend{In::primitive_index(1), In::primitive_index(4), MixBlendMode::Darken}},
       ColorSpace::Srgb},  // a later node
      {{K::Composite{In::primitive_index(1000), In::previous(), {}}}, ColorSpace::Srgb},  // none
  };
  sanitize_filter_primitives(graph);

  // Only the offending input is replaced. The Blend keeps its valid first input, and previous at
  // node 4 stays since it means node 3.
  const K expected[] = {
      {K::Flood{kColor}},
      {K::Blur{In::primitive_index(0), 2}},
      {K::Opacity{In::source(), 0.5f}},
      {K::Blend{In::primitive_index(1), In::source(), MixBlendMode::Darken}},
      {K::Composite{In::source(), In::previous(), {}}},
  };
  for (size_t i = 0; i < graph.size(); ++i)
    EXPECT_TRUE(graph[i].kind == expected[i]) << i << ": " << debug_string(graph[i].kind);
  // Every input now resolves to an earlier node or to the source content.
  for (uint64_t i = 0; i < graph.size(); ++i) {
    // Kinds call their inputs either input, or input1 and input2. The requires tests drop the
    // access at compile time for kinds without such a member, such as Flood, so one visitor serves
    // them all.
    std::visit(
        [&](const auto& k) {
          auto check = [&](const In& in) {
            if (auto idx = in.to_index(i)) {
              EXPECT_LT(*idx, i);
            }
          };
          if constexpr (requires { k.input; }) check(k.input);
          if constexpr (requires { k.input1; }) {
            check(k.input1);
            check(k.input2);
          }
        },
        graph[i].kind.value);
  }
  // One warning for each replaced input: node 2 reading itself, node 3 reading node 4, and node 4
  // reading index 1000.
  EXPECT_EQ(sink.messages("vexil_api::filter").size(), 3u);
}

TEST(FilterDataTest, SanitizeDropsChannelsWithTooFewValues) {
  struct Case {
    const char* what;
    FT type;
    std::vector<float> values;
    bool kept;
  };
  // The least number of values is 3 for Gamma, 2 for Linear, 1 for Table and Discrete, and 0 for
  // Identity. A channel with fewer turns into Identity with an empty list; Identity keeps whatever
  // values it has.
  const Case cases[] = {
      {"gamma with two values", FT::Gamma, {1, 2}, false},
      {"gamma with three values", FT::Gamma, {1, 2, 3}, true},
      {"linear with one value", FT::Linear, {1}, false},
      {"linear with two values", FT::Linear, {1, 2}, true},
      {"table with none", FT::Table, {}, false},
      {"table with one", FT::Table, {0.5f}, true},
      {"discrete with none", FT::Discrete, {}, false},
      {"discrete with four", FT::Discrete, {0, 0.25f, 0.5f, 1}, true},
      {"identity with values", FT::Identity, {3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The channel under test in green, a valid table in red and alpha left untouched.
    FilterData data;
    data.func_r_type = FT::Table;
    data.r_values = {0, 1};
    data.func_g_type = c.type;
    data.g_values = c.values;
    // The result is a separate record, so the input can still serve as the reference for the
    // channels that must come through unchanged.
    FilterData out = data.sanitize();
    EXPECT_EQ(out.func_r_type, FT::Table);
    EXPECT_EQ(out.r_values, data.r_values);
    EXPECT_EQ(out.func_g_type, c.kept ? c.type : FT::Identity);
    EXPECT_EQ(out.g_values, c.kept ? c.values : std::vector<float>{});
    EXPECT_EQ(out.func_a_type, FT::Identity);
  }
}

TEST(FilterDataTest, IdentityWhenAllFourFunctionsAre) {
  // All four functions of a default record are Identity.
  FilterData data;
  data.r_values = {1, 2, 3};  // values do not matter
  EXPECT_TRUE(data.is_identity());
  data.func_a_type = FT::Linear;
  EXPECT_FALSE(data.is_identity());
  // A channel that sanitising turns to Identity makes the whole record identity.
  data.a_values = {1};
  // Linear needs two values and alpha has one, so sanitising resets the only channel that was not
  // Identity.
  EXPECT_TRUE(data.sanitize().is_identity());
}

}  // namespace
}  // namespace vexil::api
