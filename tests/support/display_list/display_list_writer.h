// A display-list writer for tests. Unlike `DisplayListBuilder`, which writes only the item kinds a
// host can ask for, it appends any `DisplayItem` as it stands (no range checks) together with any
// auxiliary arrays, so that tests can build stacking contexts, filters, text, scroll and sticky
// frames, nested pipelines, clip chains and YUV images, and lists that are deliberately odd.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "bytewise/src/codec.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/filter.h"
#include "vexil_api/src/font.h"

namespace vexil::test {

class DisplayListWriter {
 public:
  explicit DisplayListWriter(api::PipelineId pipeline = {}) : pipeline_(pipeline) {}

  api::PipelineId pipeline() const { return pipeline_; }
  // Fresh ids numbered like the builder's (clips from 1, spatial nodes from 2); the finished
  // list's descriptor counts them.
  api::ClipId next_clip_id() { return api::ClipId::clip(next_clip_index_++, pipeline_); }
  api::SpatialId next_spatial_id() {
    return api::SpatialId::new_(next_spatial_index_++, pipeline_);
  }

  // Appends the item alone; the arrays its kind owns must follow with `push_array`.
  DisplayListWriter& push(const api::DisplayItem& item);
  template <typename T>
  DisplayListWriter& push_array(std::span<const T> elements) {
    bytewise::poke_aux_array(elements, data_);
    return *this;
  }
  template <typename T>
  DisplayListWriter& push_array(const std::vector<T>& elements) {
    return push_array(std::span<const T>(elements));
  }

  // Items with their arrays.
  DisplayListWriter& push_text(const api::DisplayItem::Text& text,
                               const std::vector<api::GlyphInstance>& glyphs);
  DisplayListWriter& push_clip(const api::DisplayItem::Clip& clip,
                               const std::vector<api::ComplexClipRegion>& regions = {});
  DisplayListWriter& push_scroll_frame(const api::DisplayItem::ScrollFrame& frame,
                                       const std::vector<api::ComplexClipRegion>& regions = {});
  DisplayListWriter& push_clip_chain(const api::DisplayItem::ClipChain& chain,
                                     const std::vector<api::ClipId>& clips);
  DisplayListWriter& push_stops(const std::vector<api::GradientStop>& stops);
  DisplayListWriter& push_filter_ops(const std::vector<api::FilterOp>& ops);
  DisplayListWriter& push_filter_data(const api::FilterData& data);
  // A filter-data record with a function-type array of any length.
  DisplayListWriter& push_filter_data_raw(const std::vector<api::ComponentTransferFuncType>& types,
                                          const std::vector<float>& r, const std::vector<float>& g,
                                          const std::vector<float>& b, const std::vector<float>& a);
  DisplayListWriter& push_filter_primitives(const std::vector<api::FilterPrimitive>& primitives);

  // Common item shortcuts.
  DisplayListWriter& push_rect(const api::CommonItemProperties& common, const api::ColorF& color);
  DisplayListWriter& push_stacking_context(const api::DisplayItem::PushStackingContext& sc);
  DisplayListWriter& pop_stacking_context();
  DisplayListWriter& pop_reference_frame();

  // The bytes written so far (no red zone).
  bytewise::ByteSlice data() const { return data_.span(); }

  // Appends the red zone; the descriptor counts the ids handed out (at least the roots).
  api::BuiltDisplayList finish() &&;

 private:
  api::PipelineId pipeline_;
  vexil::ByteBuf data_;
  uint64_t next_clip_index_ = 1;
  uint64_t next_spatial_index_ = 2;
};

// Common properties for a drawable item covering `rect` in the root space and clip.
api::CommonItemProperties common_props(const api::LayoutRect& rect, api::PipelineId pipeline = {});

}  // namespace vexil::test
