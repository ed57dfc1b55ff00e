/*
 * Builds a serialized display list in one pass. mixed_list cycles through eight steps and hands
 * each item to a ListWriter, which encodes it straight onto the end of one byte vector and numbers
 * the clips and spatial nodes. Position in that vector is the only structure, so pushes, arrays
 * and pops must come in reading order, and finish must come last.
 */
#include "bench/scene_building/mixed_list.h"

#include <utility>
#include <vector>

#include "bytewise/src/codec.h"
#include "vexil_api/src/display_item.h"

namespace vexil::bench {

namespace {

using api::DisplayItem;

// Writes items the way the builder lays them out, including the kinds a host cannot push.
class ListWriter {
 public:
  void push(const DisplayItem& item) { bytewise::poke_into_vec(item, data_); }
  template <typename T>
  void push_array(const std::vector<T>& elements) {
    // The array carries its byte size and count but no tag, so only its place right after an item
    // ties it to that item.
    bytewise::poke_aux_array(std::span<const T>(elements), data_);
  }
  api::ClipId next_clip() { return api::ClipId::clip(next_clip_++, kMixedListPipeline); }
  api::SpatialId next_spatial() {
    return api::SpatialId::new_(next_spatial_++, kMixedListPipeline);
  }

  // Callable only on an rvalue, since it moves the bytes out. The zeros come first because the
  // reader rejects a value unless more than its maximum size remains, even for the last item.
  api::BuiltDisplayList finish() && {
    bytewise::poke_zeros(data_, bytewise::kDisplayItemMaxSize);
    return api::BuiltDisplayList::from_data(
        std::move(data_), api::DisplayListDescriptor{0, 0, 0, next_clip_, next_spatial_});
  }

 private:
  bytewise::Bytes data_;
  uint64_t next_clip_ = 1;
  uint64_t next_spatial_ = 2;
};

}  // namespace

// Eight steps write 15 items, and the count is checked only between steps, so pushes stay balanced
// and the list may run over by up to two: 10,000 gives 10,002. A count of zero or less leaves just
// the red zone.
api::BuiltDisplayList mixed_list(int64_t count) {
  ListWriter w;
  api::CommonItemProperties common;
  common.clip_id = api::ClipId::root(kMixedListPipeline);
  common.spatial_id = api::SpatialId::root_scroll_node(kMixedListPipeline);
  const api::SpaceAndClip root{common.spatial_id, common.clip_id};
  int64_t written = 0;
  for (int64_t i = 0; written < count; ++i) {
    // Stays within 0 to 996, which keeps f / 997 below 1; step 1000 gives 3.
    const float f = static_cast<float>(i % 997);
    common.clip_rect = api::LayoutRect{{f, f}, {64, 32}};
    const api::ColorF color{f / 997, 0.5f, 0.25f, 1};
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        w.push({DisplayItem::Rectangle{common, color}});
        written += 1;
        break;
      case 3:
        w.push({DisplayItem::HitTestArea{common}});
        written += 1;
        break;
      case 4: {
        const api::ClipId clip = w.next_clip();
        w.push({DisplayItem::Clip{clip, root, common.clip_rect, std::nullopt}});
        w.push_array(std::vector{api::ComplexClipRegion::new_(
            common.clip_rect, api::BorderRadius::uniform(4), api::ClipMode::Clip)});
        // A copy, because common carries over to later steps, which must stay under the root clip.
        api::CommonItemProperties clipped = common;
        clipped.clip_id = clip;
        w.push({DisplayItem::Rectangle{clipped, color}});
        written += 2;
        break;
      }
      case 5: {
        const api::SpatialId frame = w.next_spatial();
        w.push({DisplayItem::PushReferenceFrame{
            {f, 0},
            api::SpatialId::root_reference_frame(kMixedListPipeline),
            {api::ReferenceFrameKind::Transform{}},
            api::TransformStyle::Flat,
            api::PropertyBinding<api::LayoutTransform>::plain(api::LayoutTransform::identity()),
            frame}});
        api::CommonItemProperties inside = common;
        inside.spatial_id = frame;
        w.push({DisplayItem::Rectangle{inside, color}});
        w.push({DisplayItem::PopReferenceFrame{}});
        written += 3;
        break;
      }
      case 6:
      case 7: {
        DisplayItem::PushStackingContext sc;
        sc.origin = {0, f};
        sc.spatial_id = common.spatial_id;
        sc.prim_flags = api::PrimitiveFlags{};
        w.push({sc});
        w.push({DisplayItem::Rectangle{common, color}});
        w.push({DisplayItem::PopStackingContext{}});
        written += 3;
        break;
      }
    }
  }
  return std::move(w).finish();
}

}  // namespace vexil::bench
