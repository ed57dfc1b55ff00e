/*
 * Checks how a TextureUpdateList folds the requests for one texture into a single pending
 * allocation entry, and how Filter values are converted, copied, compared and recognised as having
 * no effect. The list tests replay tables of Op values through apply() onto a fresh list, then
 * compare the remaining entries with the expected ones or expect the process to die with a given
 * message. The upload tests follow the reference count of a shared byte buffer to see when queued
 * updates let go of it. The filter tests run tables of payloads through is_noop() and
 * Filter::from(), and then check that colour matrices are not shared between copies.
 */
#include "vexil/src/internal_types.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {
namespace {

using Kind = TextureAllocationKind;

// Only the width varies, so it serves as a mark of which request's info survived a merge: after an
// Alloc with 10 and a Realloc with 20, an entry of width 20 proves that the later info won.
TextureAllocInfo info_of_width(int32_t width) {
  return TextureAllocInfo{.width = width,
                          .height = 512,
                          .layer_count = 1,
                          .filter = TextureFilter::Linear,
                          .format = api::ImageFormat::RGBA8,
                          .shared_cache = true,
                          .depth = false};
}

// One request: a kind, the texture, and the width of its info (ignored for a free).
struct Op {
  Kind kind;
  uint64_t id;
  int32_t width = 0;
};

void apply(TextureUpdateList& list, const Op& op) {
  CacheTextureId id{op.id};
  switch (op.kind) {
    case Kind::Alloc: list.push_alloc(id, info_of_width(op.width)); return;
    case Kind::Realloc: list.push_realloc(id, info_of_width(op.width)); return;
    case Kind::Reset: list.push_reset(id, info_of_width(op.width)); return;
    case Kind::Free: list.push_free(id); return;
  }
}

TEST(TextureUpdateListTest, RequestsMergeIntoTheTexturesPendingEntry) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<Op> expected;
  };
  // Two rules decide a merged entry: a pending Alloc stays an Alloc and a Reset outranks a Realloc
  // in either order, while the info comes from the latest request. In the last row texture 1 keeps
  // its first position and goes from width 10 to 11, and texture 2 turns from a Realloc of 20 into
  // a Reset of 21.
  const Case cases[] = {
      {"alloc then free cancels both", {{Kind::Alloc, 1, 10}, {Kind::Free, 1}}, {}},
      {"alloc then realloc stays an alloc with the new info",
       {{Kind::Alloc, 1, 10}, {Kind::Realloc, 1, 20}},
       {{Kind::Alloc, 1, 20}}},
      {"alloc then reset stays an alloc",
       {{Kind::Alloc, 1, 10}, {Kind::Reset, 1, 20}},
       {{Kind::Alloc, 1, 20}}},
      {"realloc then reset becomes a reset",
       {{Kind::Realloc, 1, 10}, {Kind::Reset, 1, 20}},
       {{Kind::Reset, 1, 20}}},
      {"reset then realloc stays a reset",
       {{Kind::Reset, 1, 10}, {Kind::Realloc, 1, 20}},
       {{Kind::Reset, 1, 20}}},
      {"reset then free leaves a free", {{Kind::Reset, 1, 10}, {Kind::Free, 1}}, {{Kind::Free, 1}}},
      {"realloc then free leaves a free",
       {{Kind::Realloc, 1, 10}, {Kind::Free, 1}},
       {{Kind::Free, 1}}},
      {"free without entry is queued", {{Kind::Free, 1}}, {{Kind::Free, 1}}},
      {"a free keeps the other entries in order",
       {{Kind::Alloc, 1, 10}, {Kind::Alloc, 2, 20}, {Kind::Alloc, 3, 30}, {Kind::Free, 2}},
       {{Kind::Alloc, 1, 10}, {Kind::Alloc, 3, 30}}},
      {"a merge changes only the texture's own entry",
       {{Kind::Alloc, 1, 10}, {Kind::Realloc, 2, 20}, {Kind::Reset, 2, 21}, {Kind::Realloc, 1, 11}},
       {{Kind::Alloc, 1, 11}, {Kind::Reset, 2, 21}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureUpdateList list;
    for (const Op& op : c.ops) apply(list, op);
    std::vector<TextureAllocation> expected;
    for (const Op& op : c.expected) {
      // A Free entry is expected to carry a default info, because the comparison below covers the
      // info of every entry, whatever its kind.
      expected.push_back({CacheTextureId{op.id}, op.kind,
                          op.kind == Kind::Free ? TextureAllocInfo{} : info_of_width(op.width)});
    }
    EXPECT_EQ(list.allocations, expected);
  }
}

// An Alloc followed by a Free leaves no entry in the allocations, as the first row of the merge
// test shows. The last three rows can therefore only die if the list remembers freed ids apart
// from its entries.
TEST(TextureUpdateListDeathTest, RequestsForFreedTexturesAreFatal) {
  struct Case {
    std::vector<Op> ops;
    const char* message;
  };
  const Case cases[] = {
      {{{Kind::Free, 1}, {Kind::Free, 1}}, "^Double free\n$"},
      {{{Kind::Free, 1}, {Kind::Reset, 1, 10}}, "^Resetting freed texture\n$"},
      {{{Kind::Free, 1}, {Kind::Realloc, 1, 10}}, "^Reallocating freed texture\n$"},
      // A free that cancelled a pending alloc is remembered: the texture counts as freed.
      {{{Kind::Alloc, 1, 10}, {Kind::Free, 1}, {Kind::Free, 1}}, "^Double free\n$"},
      {{{Kind::Alloc, 1, 10}, {Kind::Free, 1}, {Kind::Reset, 1, 10}},
       "^Resetting freed texture\n$"},
      {{{Kind::Alloc, 1, 10}, {Kind::Free, 1}, {Kind::Realloc, 1, 10}},
       "^Reallocating freed texture\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The list is created inside the statement, so the whole sequence runs in the death test's
    // child process and each row starts from an empty list. The anchored patterns leave no room
    // for other output around the message.
    EXPECT_DEATH(
        {
          TextureUpdateList list;
          for (const Op& op : c.ops) apply(list, op);
        },
        c.message);
  }
}

// The buffer is taken by value and moved into the source, so each queued update holds exactly one
// share, which the use counts below rely on. The numbers fit together for RGBA8: 4 pixels of 4
// bytes give the stride of 16, and 4 such rows fill the 64 byte buffer. The x position tells the
// updates apart.
TextureCacheUpdate bytes_update(api::ImageBytes data, int32_t x) {
  return TextureCacheUpdate{.source = UploadSource{UploadSource::Bytes{std::move(data)}},
                            .rect = geom::DeviceIntRect{{x, 0}, {4, 4}},
                            .stride = 16,
                            .offset = 0,
                            .layer_index = 0,
                            .format_override = std::nullopt};
}

TEST(TextureUpdateListTest, UpdatesQueuePerTextureAndAFreeDropsThem) {
  auto bytes = api::ImageBytes::copy_of(std::vector<uint8_t>(64, uint8_t{0xAB}));
  TextureUpdateList list;
  EXPECT_TRUE(list.is_nop());
  list.push_alloc(CacheTextureId{1}, info_of_width(10));
  list.push_update(CacheTextureId{1}, bytes_update(bytes, 0));
  list.push_update(CacheTextureId{1}, bytes_update(bytes, 4));
  // Texture 2 has no allocation entry in this list; an update is accepted for it all the same.
  list.push_update(CacheTextureId{2}, bytes_update(bytes, 8));
  EXPECT_FALSE(list.is_nop());
  ASSERT_EQ(list.updates.size(), 2u);
  ASSERT_EQ(list.updates[CacheTextureId{1}].size(), 2u);
  EXPECT_EQ(list.updates[CacheTextureId{1}][1].rect.origin.x, 4);
  // One share belongs to the local variable and three to the queued updates.
  EXPECT_EQ(bytes.use_count(), 4);

  // The Free cancels the pending Alloc, so no entry remains for texture 1, and its two uploads go
  // with it. The count drops from 4 to 2: the local share and the upload for texture 2.
  list.push_free(CacheTextureId{1});
  EXPECT_TRUE(list.allocations.empty());
  EXPECT_FALSE(list.updates.contains(CacheTextureId{1}));
  EXPECT_EQ(bytes.use_count(), 2);  // the dropped uploads released their share

  // A free of a texture the renderer already has keeps nothing but the free.
  list.push_free(CacheTextureId{2});
  EXPECT_TRUE(list.updates.empty());
  EXPECT_EQ(bytes.use_count(), 1);
  // With no uploads left, the queued Free alone must keep the list from counting as a no-op, or
  // the texture would never be released.
  EXPECT_FALSE(list.is_nop());
}

TEST(TextureUpdateListTest, DebugClearIsAnUploadWithoutData) {
  TextureUpdateList list;
  // The position, size and layer are all different numbers, so swapped arguments would show up in
  // the checks of the rect and the layer index.
  list.push_debug_clear(CacheTextureId{7}, geom::DeviceIntPoint{16, 32}, 64, 8, 3);
  ASSERT_EQ(list.updates[CacheTextureId{7}].size(), 1u);
  const TextureCacheUpdate& u = list.updates[CacheTextureId{7}][0];
  EXPECT_TRUE(std::holds_alternative<UploadSource::DebugClear>(u.source.value));
  EXPECT_EQ(u.rect, (geom::DeviceIntRect{{16, 32}, {64, 8}}));
  EXPECT_EQ(u.stride, std::nullopt);
  EXPECT_EQ(u.offset, 0);
  EXPECT_EQ(u.layer_index, 3);
  EXPECT_EQ(u.format_override, std::nullopt);
  EXPECT_TRUE(list.allocations.empty());
}

TEST(InternalTypesTest, DebugForms) {
  EXPECT_EQ(debug_string(Swizzle::Rgba), "Rgba");
  EXPECT_EQ(debug_string(Swizzle::Bgra), "Bgra");
  EXPECT_EQ(debug_string(PlaneSplitAnchor{3, 14}),
            "PlaneSplitAnchor { cluster_index: 3, instance_index: 14 }");
}

// The default colour is opaque, so a shadow in these cases can only count as having no effect
// because of its offset and blur, not because it is invisible.
api::Shadow shadow_of(float dx, float dy, float blur, api::ColorF color = {1, 0, 0, 1}) {
  return api::Shadow{.offset = {dx, dy}, .color = color, .blur_radius = blur};
}

// The ones sit at indices 0, 5, 10 and 15, the diagonal of the first sixteen values; the last four
// values are the offsets added to the channels.
std::array<float, 20> identity_matrix() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
}

// Changes a single entry, so a case built with it shows that one deviating value is enough to make
// the matrix count. The index must be below 20, since it is not checked here.
Filter matrix_with(size_t index, float v) {
  std::array<float, 20> m = identity_matrix();
  m[index] = v;
  return Filter{Filter::ColorMatrix{m}};
}

TEST(FilterTest, IsNoopComparesEachPayloadExactlyWithItsNeutralValue) {
  // NaN compares unequal to every number and fails every ordering test, so a filter holding it
  // must not be skipped as a no-op.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  auto opacity = [](float v) {
    return Filter{Filter::Opacity{api::PropertyBinding<float>::plain(v), v}};
  };
  struct Case {
    const char* name;
    Filter filter;
    bool noop;
  };
  // Some rows go against intuition. Identity itself is not reported as a no-op, nor is a hue
  // rotation of 360, although it is a full turn. Opacity is a threshold rather than an equality:
  // 1.5 passes like 1, while 0.99 does not. A shadow list passes when every shadow is in place and
  // unblurred, which holds trivially for an empty list, and the row with a moved second shadow
  // shows that looking at the first is not enough.
  const Case cases[] = {
      {"identity", Filter{Filter::Identity{}}, false},
      {"blur 0", Filter{Filter::Blur{0}}, true},
      {"blur tiny", Filter{Filter::Blur{1e-7f}}, false},
      {"blur NaN", Filter{Filter::Blur{kNaN}}, false},
      {"brightness 1", Filter{Filter::Brightness{1}}, true},
      {"brightness 0", Filter{Filter::Brightness{0}}, false},
      {"contrast 1", Filter{Filter::Contrast{1}}, true},
      {"contrast 0", Filter{Filter::Contrast{0}}, false},
      {"grayscale 0", Filter{Filter::Grayscale{0}}, true},
      {"grayscale 1", Filter{Filter::Grayscale{1}}, false},
      {"hue-rotate 0", Filter{Filter::HueRotate{0}}, true},
      {"hue-rotate 360", Filter{Filter::HueRotate{360}}, false},
      {"invert 0", Filter{Filter::Invert{0}}, true},
      {"invert 1", Filter{Filter::Invert{1}}, false},
      {"opacity 1", opacity(1.0f), true},
      {"opacity 0.99", opacity(0.99f), false},
      {"opacity above 1", opacity(1.5f), true},
      {"opacity NaN", opacity(kNaN), false},
      // The current value decides, not the binding's fallback.
      {"opacity bound, current 1",
       Filter{Filter::Opacity{api::PropertyBinding<float>::binding({{1}, 2}, 0.0f), 1.0f}}, true},
      {"opacity bound, current 0.5",
       Filter{Filter::Opacity{api::PropertyBinding<float>::binding({{1}, 2}, 1.0f), 0.5f}}, false},
      {"saturate 1", Filter{Filter::Saturate{1}}, true},
      {"saturate 0", Filter{Filter::Saturate{0}}, false},
      {"sepia 0", Filter{Filter::Sepia{0}}, true},
      {"sepia 1", Filter{Filter::Sepia{1}}, false},
      {"drop shadow in place, opaque red", Filter{Filter::DropShadows{{shadow_of(0, 0, 0)}}}, true},
      {"no drop shadows", Filter{Filter::DropShadows{}}, true},
      {"drop shadow offset in y", Filter{Filter::DropShadows{{shadow_of(0, 1, 0)}}}, false},
      {"drop shadow blurred", Filter{Filter::DropShadows{{shadow_of(0, 0, 2)}}}, false},
      {"second drop shadow moved",
       Filter{Filter::DropShadows{{shadow_of(0, 0, 0), shadow_of(3, 0, 0)}}}, false},
      {"identity matrix", Filter{Filter::ColorMatrix{identity_matrix()}}, true},
      {"matrix with an offset", matrix_with(19, 0.5f), false},
      {"matrix with alpha scaled", matrix_with(15, 0.5f), false},
      {"matrix with NaN", matrix_with(0, kNaN), false},
      {"srgb to linear", Filter{Filter::SrgbToLinear{}}, false},
      {"linear to srgb", Filter{Filter::LinearToSrgb{}}, false},
      {"component transfer", Filter{Filter::ComponentTransfer{}}, false},
      {"transparent flood", Filter{Filter::Flood{api::ColorF::TRANSPARENT}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.is_noop(), c.noop);
  }
}

TEST(FilterTest, FromKeepsTheTagAndPayloadOfEveryFilterOp) {
  using Op = api::FilterOp;
  std::array<float, 20> matrix{};
  // Gives the entries the values 0 to 4.75 in steps of 0.25, all distinct and exact in a float, so
  // a lost or misplaced entry breaks the equality.
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<float>(i) * 0.25f;
  const auto binding = api::PropertyBinding<float>::binding({{4}, 9}, 0.75f);
  const api::Shadow shadow = shadow_of(2, -3, 4, {0, 0, 1, 0.5f});

  const std::pair<Op, Filter> cases[] = {
      {Op{Op::Identity{}}, Filter{Filter::Identity{}}},
      {Op{Op::Blur{2.5f}}, Filter{Filter::Blur{2.5f}}},
      {Op{Op::Brightness{0.5f}}, Filter{Filter::Brightness{0.5f}}},
      {Op{Op::Contrast{1.5f}}, Filter{Filter::Contrast{1.5f}}},
      {Op{Op::Grayscale{0.25f}}, Filter{Filter::Grayscale{0.25f}}},
      {Op{Op::HueRotate{90}}, Filter{Filter::HueRotate{90}}},
      {Op{Op::Invert{0.125f}}, Filter{Filter::Invert{0.125f}}},
      {Op{Op::Opacity{binding, 0.75f}}, Filter{Filter::Opacity{binding, 0.75f}}},
      {Op{Op::Saturate{2}}, Filter{Filter::Saturate{2}}},
      {Op{Op::Sepia{0.5f}}, Filter{Filter::Sepia{0.5f}}},
      {Op{Op::DropShadow{shadow}}, Filter{Filter::DropShadows{{shadow}}}},
      {Op{Op::ColorMatrix{matrix}}, Filter{Filter::ColorMatrix{matrix}}},
      {Op{Op::SrgbToLinear{}}, Filter{Filter::SrgbToLinear{}}},
      {Op{Op::LinearToSrgb{}}, Filter{Filter::LinearToSrgb{}}},
      {Op{Op::ComponentTransfer{}}, Filter{Filter::ComponentTransfer{}}},
      {Op{Op::Flood{{0.1f, 0.2f, 0.3f, 0.4f}}}, Filter{Filter::Flood{{0.1f, 0.2f, 0.3f, 0.4f}}}},
  };
  // Ties the table to the variant: a new Filter alternative stops compilation until a row is
  // added. Only the counts are compared, so the new row has to be the one for the new alternative.
  static_assert(std::size(cases) == std::variant_size_v<Filter::Value>);
  for (const auto& [op, expected] : cases) {
    SCOPED_TRACE(debug_string(op));
    const Filter filter = Filter::from(op);
    // The tags must agree even where the names differ: a single DropShadow op becomes a
    // DropShadows filter holding one shadow.
    EXPECT_EQ(filter.tag(), op.tag());
    EXPECT_EQ(filter, expected) << debug_string(filter);
  }
}

TEST(FilterTest, ColorMatrixCopiesOwnTheirValues) {
  const Filter original{Filter::ColorMatrix{identity_matrix()}};
  Filter copy = original;
  auto& copied = std::get<Filter::ColorMatrix>(copy.value);
  ASSERT_NE(copied.matrix, nullptr);
  // The matrix lives behind a pointer, so a copy has to allocate its own; with a shared one, the
  // write below would also change the original.
  EXPECT_NE(copied.matrix.get(), std::get<Filter::ColorMatrix>(original.value).matrix.get());
  (*copied.matrix)[19] = 1;
  EXPECT_TRUE(original.is_noop());
  EXPECT_FALSE(copy.is_noop());
  EXPECT_NE(copy, original);

  // Assignment has to replace a matrix that the target already owns, unlike the copy construction
  // above. As the two sides own separate matrices, equality must compare the values and not the
  // pointers.
  copy = original;
  EXPECT_EQ(copy, original);

  // A moved-from matrix is empty, compares unequal to a real one and is never a no-op.
  Filter moved = std::move(copy);
  EXPECT_TRUE(moved.is_noop());
  // The move leaves the source's matrix pointer null, so is_noop() and the comparison below must
  // both cope with null before reading any values.
  EXPECT_FALSE(copy.is_noop());  // NOLINT(bugprone-use-after-move)
  EXPECT_NE(copy, moved);        // NOLINT(bugprone-use-after-move)
}

// A float payload is printed with its fraction even when whole, so 2 becomes 2.0. An empty shadow
// list keeps its brackets, while filters without a payload print only their name.
TEST(FilterTest, DebugForms) {
  EXPECT_EQ(debug_string(Filter{Filter::Identity{}}), "Identity");
  EXPECT_EQ(debug_string(Filter{Filter::Blur{2}}), "Blur(2.0)");
  EXPECT_EQ(debug_string(Filter{Filter::DropShadows{}}), "DropShadows([])");
  EXPECT_EQ(debug_string(Filter{Filter::ComponentTransfer{}}), "ComponentTransfer");
}

}  // namespace
}  // namespace vexil
