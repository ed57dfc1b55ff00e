#include "vexil/src/internal_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vexil {
namespace {

using Kind = TextureAllocationKind;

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
      expected.push_back({CacheTextureId{op.id}, op.kind,
                          op.kind == Kind::Free ? TextureAllocInfo{} : info_of_width(op.width)});
    }
    EXPECT_EQ(list.allocations, expected);
  }
}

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
    EXPECT_DEATH(
        {
          TextureUpdateList list;
          for (const Op& op : c.ops) apply(list, op);
        },
        c.message);
  }
}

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
  list.push_update(CacheTextureId{2}, bytes_update(bytes, 8));
  EXPECT_FALSE(list.is_nop());
  ASSERT_EQ(list.updates.size(), 2u);
  ASSERT_EQ(list.updates[CacheTextureId{1}].size(), 2u);
  EXPECT_EQ(list.updates[CacheTextureId{1}][1].rect.origin.x, 4);
  EXPECT_EQ(bytes.use_count(), 4);

  list.push_free(CacheTextureId{1});
  EXPECT_TRUE(list.allocations.empty());
  EXPECT_FALSE(list.updates.contains(CacheTextureId{1}));
  EXPECT_EQ(bytes.use_count(), 2);  // the dropped uploads released their share

  // A free of a texture the renderer already has keeps nothing but the free.
  list.push_free(CacheTextureId{2});
  EXPECT_TRUE(list.updates.empty());
  EXPECT_EQ(bytes.use_count(), 1);
  EXPECT_FALSE(list.is_nop());
}

TEST(TextureUpdateListTest, DebugClearIsAnUploadWithoutData) {
  TextureUpdateList list;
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

}  // namespace
}  // namespace vexil
