/*
 * Checks that picture composite modes reduce to keys that can be compared and hashed. A mode goes
 * through Key::from, which picks a numeric tag and a payload; amounts become integers in sixtieths
 * and colours become bytes, so nearly equal values share a key. Filter graphs produce a list of
 * node keys, and composite operators have a key of their own. The tag numbers are written out as
 * integers, so reordering the enumeration makes these tests fail.
 */
#include "vexil/src/prim_store/picture_key.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "tests/support/death/exact_text.h"

namespace vexil {
namespace {

using Key = PictureCompositeKey;
using Mode = PictureCompositeMode;

// Wraps a filter in the optional mode that Key::from takes, which keeps the case tables to one
// line per filter.
std::optional<Mode> filter(Filter::Value f) { return Mode{Mode::Filter{Filter{std::move(f)}}}; }

constexpr api::PropertyBindingId kBinding{api::IdNamespace{3}, 9};

// Modes that need no distinct key, such as no mode, blit, tile cache, the normal blend and the
// identity filter, share tag 0 with an empty payload. A blur of 2.508 gives 150.48 sixtieths and
// rounds to 150, the key of 2.5. The animated opacity keys its binding with 30, taken from the
// filter's value 0.5 and not from the 1.0 given to the binding. A component transfer keeps the
// identifier 42 and drops the other two numbers of its handle.
TEST(PictureCompositeKeyTest, ModesKeyWithTheirTagsAndAmounts) {
  std::array<float, 20> matrix{};
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<float>(i) * 0.5f;
  std::array<api::Px60, 20> matrix_px60{};
  // Half a unit is 30 sixtieths, so element i is expected as 30 · i.
  for (size_t i = 0; i < matrix.size(); ++i) matrix_px60[i] = static_cast<api::Px60>(i) * 30;
  // In the key the blur of 4 becomes 240 and the alpha 0.5 becomes 127.5, rounded to 128. The
  // offset stays in floating point.
  const api::Shadow shadow{{1.5f, -2}, {1, 0, 0, 0.5f}, 4};

  struct Case {
    const char* name;
    std::optional<Mode> mode;
    int tag;
    Key::Data data;
  };
  const Case cases[] = {
      {"no mode", std::nullopt, 0, std::monostate{}},
      {"normal mix-blend", Mode{Mode::MixBlend{api::MixBlendMode::Normal}}, 0, std::monostate{}},
      {"multiply", Mode{Mode::MixBlend{api::MixBlendMode::Multiply}}, 18, std::monostate{}},
      {"luminosity", Mode{Mode::MixBlend{api::MixBlendMode::Luminosity}}, 32, std::monostate{}},
      {"blit", Mode{Mode::Blit{{BlitReason::CLIP}}}, 0, std::monostate{}},
      {"tile cache", Mode{Mode::TileCache{}}, 0, std::monostate{}},
      {"identity filter", filter(Filter::Identity{}), 0, std::monostate{}},
      {"blur 2.5", filter(Filter::Blur{2.5f}), 1, api::Px60{150}},
      {"blur 2.508", filter(Filter::Blur{2.508f}), 1, api::Px60{150}},
      {"brightness", filter(Filter::Brightness{0.5f}), 2, api::Px60{30}},
      {"contrast", filter(Filter::Contrast{2}), 3, api::Px60{120}},
      {"grayscale", filter(Filter::Grayscale{1}), 4, api::Px60{60}},
      {"hue rotate", filter(Filter::HueRotate{90}), 5, api::Px60{5400}},
      {"invert", filter(Filter::Invert{0.25f}), 6, api::Px60{15}},
      {"opacity", filter(Filter::Opacity{api::PropertyBinding<float>::plain(0.5f), 0.5f}), 7,
       api::Px60{30}},
      {"animated opacity",
       filter(Filter::Opacity{api::PropertyBinding<float>::binding(kBinding, 1.0f), 0.5f}), 8,
       Key::OpacityBinding{kBinding, 30}},
      {"saturate", filter(Filter::Saturate{1.5f}), 9, api::Px60{90}},
      {"sepia", filter(Filter::Sepia{0.1f}), 10, api::Px60{6}},
      {"drop shadows", filter(Filter::DropShadows{{shadow}}), 11,
       std::vector<Key::ShadowKey>{{{1.5f, -2}, 240, {255, 0, 0, 128}}}},
      {"colour matrix", filter(Filter::ColorMatrix{matrix}), 12, matrix_px60},
      {"srgb to linear", filter(Filter::SrgbToLinear{}), 13, std::monostate{}},
      {"linear to srgb", filter(Filter::LinearToSrgb{}), 14, std::monostate{}},
      {"component transfer", Mode{Mode::ComponentTransferFilter{{3, 1, InternUid{42}}}}, 15,
       InternUid{42}},
      {"flood", filter(Filter::Flood{{0, 1, 0, 1}}), 16, api::ColorU{0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Key key = Key::from(c.mode);
    EXPECT_EQ(static_cast<int>(key.tag), c.tag);
    EXPECT_TRUE(key.data == c.data);
  }
}

TEST(PictureCompositeKeyTest, EqualityFollowsTheKeyNotTheMode) {
  // Animated and plain opacity of the same value are two keys.
  const Key plain =
      Key::from(filter(Filter::Opacity{api::PropertyBinding<float>::plain(0.5f), 0.5f}));
  const Key animated = Key::from(
      filter(Filter::Opacity{api::PropertyBinding<float>::binding(kBinding, 0.5f), 0.5f}));
  // If these two compared equal, a picture with an animated opacity could be taken for one with a
  // fixed value.
  EXPECT_NE(plain, animated);
  // Shadow colours that reduce to the same bytes key equal, and hash equal.
  auto shadows = [](float red) {
    return Key::from(filter(Filter::DropShadows{{api::Shadow{{1, 1}, {red, 0, 0, 1}, 2}}}));
  };
  // 0.5 · 255 = 127.5 and 0.501 · 255 = 127.755 both round to 128. Equal keys must hash equal, or
  // a hash lookup would miss the match.
  EXPECT_EQ(shadows(0.5f), shadows(0.501f));
  EXPECT_EQ(hash_of(shadows(0.5f)), hash_of(shadows(0.501f)));
  // 0.51 · 255 = 130.05 rounds to 130, a different byte and so a different key.
  EXPECT_NE(shadows(0.5f), shadows(0.51f));
  // The tag takes part in the hash: blur and brightness of one amount differ.
  EXPECT_NE(hash_of(Key::from(filter(Filter::Blur{1}))),
            hash_of(Key::from(filter(Filter::Brightness{1}))));
}

TEST(PictureCompositeKeyTest, FilterGraphsKeyNodeByNode) {
  using K = api::FilterPrimitiveKind;
  using Input = api::FilterPrimitiveInput;
  // One channel has a linear function and the other three are empty. The graph has a single
  // component-transfer node, so one entry in filter_datas is enough.
  const SFilterData data{{SFilterDataComponent::Linear{2, 0}}, {}, {}, {}};
  Mode::SvgFilter graph;
  graph.primitives = {
      {{K::Flood{{0, 0, 1, 1}}}, api::ColorSpace::Srgb},
      {{K::Blend{Input::source(), Input::previous(), api::MixBlendMode::Screen}},
       api::ColorSpace::LinearRgb},
      {{K::ComponentTransfer{Input::primitive_index(0)}}, api::ColorSpace::Srgb},
      {{K::Composite{Input::source(), Input::previous(),
                     api::CompositeOperator{api::CompositeOperator::Atop{}}}},
       api::ColorSpace::Srgb},
  };
  graph.filter_datas = {data};
  const Key key = Key::from(Mode{graph});
  // The assertion guards the std::get below, which would throw if the payload were not a list of
  // nodes.
  ASSERT_EQ(static_cast<int>(key.tag), 17);
  const auto& nodes = std::get<std::vector<FilterPrimitiveKey>>(key.data);
  ASSERT_EQ(nodes.size(), 4u);
  // Flood and blend swap their tags in key form.
  EXPECT_EQ(nodes[0].kind.index(), 1u);
  EXPECT_EQ(std::get<FilterPrimitiveKey::Flood>(nodes[0].kind).color,
            (api::ColorU{0, 0, 255, 255}));
  EXPECT_EQ(nodes[1].kind.index(), 2u);
  EXPECT_EQ(nodes[1].color_space, api::ColorSpace::LinearRgb);
  // The node key carries the filter data by value, so graphs that differ in their transfer
  // functions alone get different keys.
  EXPECT_EQ(std::get<FilterPrimitiveKey::ComponentTransfer>(nodes[2].kind).filter_datas,
            std::vector<SFilterData>{data});
  EXPECT_EQ(std::get<FilterPrimitiveKey::Composite>(nodes[3].kind).op.tag,
            CompositeOperatorKey::Tag::Atop);

  // Another input makes another key.
  Mode::SvgFilter moved = graph;
  // Changes one input of the blend node and leaves the nodes, their kinds and their colours as
  // they were, so the difference can come from the input alone.
  std::get<K::Blend>(moved.primitives[1].kind.value).input1 = Input::primitive_index(0);
  const Key other = Key::from(Mode{moved});
  EXPECT_NE(key, other);
  EXPECT_NE(hash_of(key), hash_of(other));
}

// Out is 2 and Atop is 3, and the cases spell the numbers out because the key's order need not
// follow the order of the operator's alternatives.
TEST(CompositeOperatorKeyTest, OutAndAtopTakeTheShaderCodes) {
  using Op = api::CompositeOperator;
  struct Case {
    Op op;
    int tag;
  };
  const Case cases[] = {{{Op::Over{}}, 0},      {{Op::In{}}, 1},  {{Op::Atop{}}, 3},
                        {{Op::Out{}}, 2},       {{Op::Xor{}}, 4}, {{Op::Lighter{}}, 5},
                        {{Op::Arithmetic{}}, 6}};
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int>(CompositeOperatorKey::from(c.op).tag), c.tag) << c.op.value.index();
  // The four coefficients are keyed in sixtieths with their sign: 0.5 gives 30, -1 gives -60 and
  // 0.25 gives 15.
  const auto arithmetic = CompositeOperatorKey::from({Op::Arithmetic{{0.5f, 1, -1, 0.25f}}});
  EXPECT_EQ(arithmetic.k, (std::array<api::Px60, 4>{30, 60, -60, 15}));
}

// Component transfer has a mode of its own that supplies the identifier to key by; the plain
// filter has none, so Key::from stops the process. The death test runs the call in a child process
// and matches the message.
TEST(PictureCompositeKeyTest, AComponentTransferFilterOutsideItsOwnModeIsFatal) {
  EXPECT_DEATH(Key::from(filter(Filter::ComponentTransfer{})),
               vx_test::exact("bug: a component-transfer filter keys through its filter data's "
                              "handle"));
}

}  // namespace
}  // namespace vexil
