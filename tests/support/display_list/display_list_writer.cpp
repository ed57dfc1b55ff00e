// The raw display-list writer for tests.
#include "tests/support/display_list/display_list_writer.h"

namespace vexil::test {

using namespace vexil::api;

// Appends at the end of `data_`, so call order is list order. Returning the writer lets the
// helpers below chain an item's arrays straight after it.
DisplayListWriter& DisplayListWriter::push(const DisplayItem& item) {
  bytewise::poke_into_vec(item, data_);
  return *this;
}

DisplayListWriter& DisplayListWriter::push_text(const DisplayItem::Text& text,
                                                const std::vector<GlyphInstance>& glyphs) {
  return push({text}).push_array(glyphs);
}

// With no regions an empty array is still pushed after the item, so the array belonging to the
// item is not left out.
DisplayListWriter& DisplayListWriter::push_clip(const DisplayItem::Clip& clip,
                                                const std::vector<ComplexClipRegion>& regions) {
  return push({clip}).push_array(regions);
}

DisplayListWriter& DisplayListWriter::push_scroll_frame(
    const DisplayItem::ScrollFrame& frame, const std::vector<ComplexClipRegion>& regions) {
  return push({frame}).push_array(regions);
}

DisplayListWriter& DisplayListWriter::push_clip_chain(const DisplayItem::ClipChain& chain,
                                                      const std::vector<ClipId>& clips) {
  return push({chain}).push_array(clips);
}

DisplayListWriter& DisplayListWriter::push_stops(const std::vector<GradientStop>& stops) {
  return push({DisplayItem::SetGradientStops{}}).push_array(stops);
}

DisplayListWriter& DisplayListWriter::push_filter_ops(const std::vector<FilterOp>& ops) {
  return push({DisplayItem::SetFilterOps{}}).push_array(ops);
}

DisplayListWriter& DisplayListWriter::push_filter_data(const FilterData& d) {
  // The four function types go in as one array in the order r, g, b, a, matching the order of the
  // value arrays.
  return push_filter_data_raw({d.func_r_type, d.func_g_type, d.func_b_type, d.func_a_type},
                              d.r_values, d.g_values, d.b_values, d.a_values);
}

DisplayListWriter& DisplayListWriter::push_filter_data_raw(
    const std::vector<ComponentTransferFuncType>& types, const std::vector<float>& r,
    const std::vector<float>& g, const std::vector<float>& b, const std::vector<float>& a) {
  // Five arrays follow the item in a fixed order, types first and then r, g, b, a. Each is pushed
  // even when empty, because only its position tells which channel it belongs to.
  return push({DisplayItem::SetFilterData{}})
      .push_array(types)
      .push_array(r)
      .push_array(g)
      .push_array(b)
      .push_array(a);
}

DisplayListWriter& DisplayListWriter::push_filter_primitives(
    const std::vector<FilterPrimitive>& primitives) {
  return push({DisplayItem::SetFilterPrimitives{}}).push_array(primitives);
}

DisplayListWriter& DisplayListWriter::push_rect(const CommonItemProperties& common,
                                                const ColorF& color) {
  return push({DisplayItem::Rectangle{common, color}});
}

DisplayListWriter& DisplayListWriter::push_stacking_context(
    const DisplayItem::PushStackingContext& sc) {
  return push({sc});
}

// Nothing here tracks open contexts, so a test that wants a balanced list must pair the pushes and
// pops itself.
DisplayListWriter& DisplayListWriter::pop_stacking_context() {
  return push({DisplayItem::PopStackingContext{}});
}

DisplayListWriter& DisplayListWriter::pop_reference_frame() {
  return push({DisplayItem::PopReferenceFrame{}});
}

// Callable only on an rvalue, as in `std::move(writer).finish()`, because it moves the bytes out.
// The writer should not be used for another list afterwards.
BuiltDisplayList DisplayListWriter::finish() && {
  bytewise::poke_zeros(data_, bytewise::kDisplayItemMaxSize);
  // The counts come from the ids handed out, whether or not an item uses them. An untouched writer
  // gives 1 and 2, and two calls of `next_clip_id` raise the first to 3.
  DisplayListDescriptor descriptor{0, 0, 0, next_clip_index_, next_spatial_index_};
  return BuiltDisplayList::from_data(std::move(data_), descriptor);
}

// Fields not set here keep their defaults. If the writer has a pipeline of its own, pass the same
// one, so that these root ids belong with the ids it hands out.
CommonItemProperties common_props(const LayoutRect& rect, PipelineId pipeline) {
  CommonItemProperties c;
  c.clip_rect = rect;
  c.clip_id = ClipId::root(pipeline);
  c.spatial_id = SpatialId::root_scroll_node(pipeline);
  return c;
}

}  // namespace vexil::test
