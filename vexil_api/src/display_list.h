// Display lists: the finished list (`BuiltDisplayList`) with its descriptor, the iterator that
// reads it back item by item, and the client-side builder that writes one.
//
// A list is the packed item records of bytewise/src/codec.h, each followed by its auxiliary arrays,
// and ends in a red zone of 196 zero bytes. The iterator decodes one item at a time into a single
// slot and keeps the item's arrays as undecoded byte ranges; the state items (gradient stops and
// the three filter arrays) are folded into the item that follows them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/small_vec.h"
#include "bytewise/src/codec.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/filter.h"

namespace vexil::api {

class BuiltDisplayListIter;

// Timing and size figures of a finished list. Times are monotonic-clock nanoseconds.
struct DisplayListDescriptor {
  uint64_t builder_start_time = 0;
  uint64_t builder_finish_time = 0;
  uint64_t send_start_time = 0;      // 0 until a transaction stamps it
  uint64_t total_clip_nodes = 0;     // the root clip counts
  uint64_t total_spatial_nodes = 0;  // both roots count

  VX_API_RECORD(DisplayListDescriptor, builder_start_time, builder_finish_time, send_start_time,
                total_clip_nodes, total_spatial_nodes)
};

// The encoded items of one pipeline, ending in the red zone, with their descriptor.
class BuiltDisplayList {
 public:
  BuiltDisplayList() = default;
  BuiltDisplayList(BuiltDisplayList&&) noexcept = default;
  BuiltDisplayList& operator=(BuiltDisplayList&&) noexcept = default;
  // A copy holds a copy of the bytes.
  BuiltDisplayList(const BuiltDisplayList& other)
      : data_(other.data_.clone()), descriptor_(other.descriptor_) {}
  BuiltDisplayList& operator=(const BuiltDisplayList& other) {
    if (this != &other) {
      data_ = other.data_.clone();
      descriptor_ = other.descriptor_;
    }
    return *this;
  }
  static BuiltDisplayList from_data(vexil::ByteBuf data, DisplayListDescriptor descriptor);
  // A list over a copy of the bytes.
  static BuiltDisplayList from_data(bytewise::ByteSlice data, DisplayListDescriptor descriptor) {
    return from_data(vexil::ByteBuf::copy_of(data), descriptor);
  }

  // The whole list, red zone included.
  bytewise::ByteSlice data() const { return data_.span(); }
  size_t size_in_bytes() const { return data_.size(); }
  const DisplayListDescriptor& descriptor() const { return descriptor_; }
  DisplayListDescriptor& descriptor() { return descriptor_; }
  // (builder start, builder finish, send start).
  std::tuple<uint64_t, uint64_t, uint64_t> times() const {
    return {descriptor_.builder_start_time, descriptor_.builder_finish_time,
            descriptor_.send_start_time};
  }
  void set_send_start_time(uint64_t ns) { descriptor_.send_start_time = ns; }

  // Hands the bytes over (into a payload) and leaves the list empty.
  vexil::ByteBuf take_data() { return std::move(data_); }

  BuiltDisplayListIter iter() const;

 private:
  vexil::ByteBuf data_;
  DisplayListDescriptor descriptor_;
};

// The five arrays of one SetFilterData item, undecoded.
struct FilterDataRanges {
  bytewise::AuxArrayRange func_types;
  bytewise::AuxArrayRange r_values;
  bytewise::AuxArrayRange g_values;
  bytewise::AuxArrayRange b_values;
  bytewise::AuxArrayRange a_values;

  // Decodes the record. A function-type array shorter than four leaves the channels it does not
  // cover Identity; types beyond the fourth are ignored.
  FilterData decode() const;
};

// Per-kind figures that callers of the iterator collect while they walk a list.
struct DisplayItemStats {
  uint64_t total_count = 0;
  uint64_t num_bytes = 0;

  bool operator==(const DisplayItemStats&) const = default;
};

class DisplayItemRef;

// One walk over a list (or over the rest of one, see `DisplayItemRef::sub_iter`). The list must
// outlive the iterator.
class BuiltDisplayListIter {
 public:
  // An iterator over `data`, a slice of `list`'s bytes: nothing read yet, every range empty.
  static BuiltDisplayListIter new_with_list_and_data(const BuiltDisplayList& list,
                                                     bytewise::ByteSlice data);

  // The next item that is not a state item, with the arrays of the state items directly before
  // it; nothing at the end of the list.
  std::optional<DisplayItemRef> next();
  // The next item of any kind; nothing at the end of the list.
  std::optional<DisplayItemRef> next_raw();

  // Advances past the PopStackingContext that closes the stacking context the iterator is in.
  void skip_current_stacking_context();
  // Whether the next visible item closes the current stacking context (true at the end). Reads
  // that item ahead; the next `next` returns it.
  bool current_stacking_context_empty();

  // Adds the other iterator's statistics into this one's.
  void merge_debug_stats_from(const BuiltDisplayListIter& other);
  // Counts `count` items of `bytes` bytes under the kind `name`.
  void add_debug_stats(std::string_view name, uint64_t count, uint64_t bytes);
  // Ordered by kind name.
  const std::map<std::string, DisplayItemStats, std::less<>>& debug_stats() const { return stats_; }

  const BuiltDisplayList& display_list() const { return *list_; }
  // The bytes not yet read.
  bytewise::ByteSlice remaining_data() const { return data_; }
  // The last decoded item; a PopStackingContext before the first read.
  const DisplayItem& current_item() const { return cur_item_; }

 private:
  friend class DisplayItemRef;

  BuiltDisplayListIter(const BuiltDisplayList& list, bytewise::ByteSlice data)
      : list_(&list), data_(data) {}
  // Decode the next item (of any kind, or the next visible one) into the current slot; false at
  // the end of the list.
  bool read_raw();
  bool read_visible();
  // The body of both, inlined into each.
  bool read_item();
  void reset_state_ranges();

  const BuiltDisplayList* list_;
  bytewise::ByteSlice data_;
  DisplayItem cur_item_{DisplayItem::PopStackingContext{}};
  bytewise::AuxArrayRange cur_stops_;
  bytewise::AuxArrayRange cur_glyphs_;
  bytewise::AuxArrayRange cur_filters_;
  vexil::SmallVec<FilterDataRanges, 1> cur_filter_data_;
  bytewise::AuxArrayRange cur_filter_primitives_;
  bytewise::AuxArrayRange cur_clip_chain_items_;
  bytewise::AuxArrayRange cur_complex_clip_;
  bool peeked_ = false;
  // Whether any of the ranges that `next` empties holds something.
  bool per_item_ranges_set_ = false;
  std::map<std::string, DisplayItemStats, std::less<>> stats_;
};

// A view of an iterator's current item and its arrays, valid until the next call on the iterator.
// Ranges are read with `bytewise::AuxArrayReader`.
class DisplayItemRef {
 public:
  explicit DisplayItemRef(const BuiltDisplayListIter& iter) : iter_(&iter) {}

  const DisplayItem& item() const { return iter_->cur_item_; }
  bytewise::AuxArrayRange complex_clip() const { return iter_->cur_complex_clip_; }
  bytewise::AuxArrayRange gradient_stops() const { return iter_->cur_stops_; }
  // Set by the last text item; read it for text items only.
  bytewise::AuxArrayRange glyphs() const { return iter_->cur_glyphs_; }
  bytewise::AuxArrayRange filters() const { return iter_->cur_filters_; }
  std::span<const FilterDataRanges> filter_datas() const { return iter_->cur_filter_data_; }
  bytewise::AuxArrayRange filter_primitives() const { return iter_->cur_filter_primitives_; }
  bytewise::AuxArrayRange clip_chain_items() const { return iter_->cur_clip_chain_items_; }
  const BuiltDisplayList& display_list() const { return *iter_->list_; }

  // A fresh iterator over the same list, starting after the current item and its arrays.
  BuiltDisplayListIter sub_iter() const {
    return BuiltDisplayListIter::new_with_list_and_data(*iter_->list_, iter_->data_);
  }

 private:
  const BuiltDisplayListIter* iter_;
};

// Inline, so that the optional result folds into the caller's loop condition.
inline std::optional<DisplayItemRef> BuiltDisplayListIter::next() {
  if (peeked_) {
    peeked_ = false;
    return DisplayItemRef(*this);
  }
  if (!read_visible()) return std::nullopt;
  return DisplayItemRef(*this);
}

inline std::optional<DisplayItemRef> BuiltDisplayListIter::next_raw() {
  if (!read_raw()) return std::nullopt;
  return DisplayItemRef(*this);
}

// The client-side writer of one pipeline's display list. Ids it hands out are valid within its
// list only: clip indices run 1, 2, 3, ... (0 is the root clip), spatial indices 2, 3, 4, ...
// (0 and 1 are the root reference frame and root scroll node).
//
// Items whose enumeration fields hold values outside their types' ranges (possible when values
// come from a host) are not written: they are skipped with a warning, so that no reader ever meets
// an invalid tag.
//
// The bytes are written in place into a buffer that grows with realloc. A host that knows roughly
// how long its list will be (the previous frame's `size_in_bytes`, say) passes that as a capacity
// hint, and a builder reused through `finalize_and_reset` gives every list the room its last one
// took. Either is taken at the list's first item, not before.
class DisplayListBuilder {
 public:
  DisplayListBuilder(PipelineId pipeline_id, LayoutSize content_size, size_t capacity_hint = 0);
  static DisplayListBuilder new_(PipelineId pipeline_id, LayoutSize content_size) {
    return DisplayListBuilder(pipeline_id, content_size);
  }

  PipelineId pipeline_id() const { return pipeline_id_; }
  LayoutSize content_size() const { return content_size_; }
  // The bytes written so far (no red zone yet).
  bytewise::ByteSlice data() const { return data_.span(); }

  struct Finalized {
    PipelineId pipeline_id;
    LayoutSize content_size;
    BuiltDisplayList list;
  };
  // Appends the red zone and hands the list over; the builder is spent. Reference frames and
  // shadows still open are closed first, with one warning.
  Finalized finalize() &&;
  // Hands the list over as `finalize` does and starts the next list of the same pipeline and
  // content size: ids count from the roots again, the start time is read anew, and the next
  // list's first item makes room for as many bytes as the finished list took.
  Finalized finalize_and_reset();

  // ---- drawable items ----
  void push_rect(const CommonItemProperties& common, const ColorF& color);
  void push_border(const CommonItemProperties& common, const LayoutRect& bounds,
                   const LayoutSideOffsets& widths, const BorderDetails& details);
  void push_box_shadow(const CommonItemProperties& common, const LayoutRect& box_bounds,
                       const LayoutVector& offset, const ColorF& color, float blur_radius,
                       float spread_radius, const BorderRadius& border_radius,
                       BoxShadowClipMode clip_mode);
  // The gradient must come from `create_gradient` just before, which wrote its stops. A gradient
  // item that is skipped takes the stops written directly before it out of the list.
  void push_gradient(const CommonItemProperties& common, const LayoutRect& bounds,
                     const LinearGradient& gradient, const LayoutSize& tile_size,
                     const LayoutSize& tile_spacing);
  void push_radial_gradient(const CommonItemProperties& common, const LayoutRect& bounds,
                            const RadialGradient& gradient, const LayoutSize& tile_size,
                            const LayoutSize& tile_spacing);
  void push_image(const CommonItemProperties& common, const LayoutRect& bounds,
                  ImageRendering image_rendering, AlphaType alpha_type, ImageKey key,
                  const ColorF& color);
  void push_repeating_image(const CommonItemProperties& common, const LayoutRect& bounds,
                            const LayoutSize& stretch_size, const LayoutSize& tile_spacing,
                            ImageRendering image_rendering, AlphaType alpha_type, ImageKey key,
                            const ColorF& color);
  // Writes the text item and its glyph array (always, even an empty one).
  void push_text(const CommonItemProperties& common, const LayoutRect& bounds,
                 std::span<const GlyphInstance> glyphs, FontInstanceKey font_key,
                 const ColorF& color, const std::optional<GlyphRenderOptions>& glyph_options);

  // ---- gradients ----
  // Normalise the stops, write them, and return the gradient that covers the same colours. The
  // stops are copied into a scratch list the builder keeps, so that a host's array (a vector, a
  // span or a braced list) costs no allocation once the scratch list is large enough.
  LinearGradient create_gradient(LayoutPoint start_point, LayoutPoint end_point,
                                 std::span<const GradientStop> stops, ExtendMode extend_mode);
  LinearGradient create_gradient(LayoutPoint start_point, LayoutPoint end_point,
                                 std::initializer_list<GradientStop> stops,
                                 ExtendMode extend_mode) {
    return create_gradient(start_point, end_point, std::span(stops.begin(), stops.size()),
                           extend_mode);
  }
  RadialGradient create_radial_gradient(LayoutPoint center, LayoutSize radius,
                                        std::span<const GradientStop> stops,
                                        ExtendMode extend_mode);
  RadialGradient create_radial_gradient(LayoutPoint center, LayoutSize radius,
                                        std::initializer_list<GradientStop> stops,
                                        ExtendMode extend_mode) {
    return create_radial_gradient(center, radius, std::span(stops.begin(), stops.size()),
                                  extend_mode);
  }
  // Writes a SetGradientStops item with the stops; nothing at all for an empty list.
  void push_stops(std::span<const GradientStop> stops);

  // ---- spatial nodes and clips ----
  SpatialId push_reference_frame(LayoutPoint origin, SpatialId parent_spatial_id,
                                 TransformStyle transform_style,
                                 const PropertyBinding<LayoutTransform>& transform,
                                 const ReferenceFrameKind& kind);
  // Closes the innermost open reference frame. With none open nothing is written and one warning
  // names `caller` and what is open: a surplus pop would end the walk of the list's items there.
  void pop_reference_frame(std::string_view caller = "DisplayListBuilder::pop_reference_frame");
  ClipId generate_clip_index();
  // Writes the clip and its region array (always, even an empty one).
  ClipId define_clip(const SpaceAndClip& parent_space_and_clip, const LayoutRect& clip_rect,
                     std::span<const ComplexClipRegion> complex_clips,
                     const std::optional<ClipImageMask>& image_mask);
  ClipId define_clip(const SpaceAndClip& parent_space_and_clip, const LayoutRect& clip_rect,
                     std::initializer_list<ComplexClipRegion> complex_clips,
                     const std::optional<ClipImageMask>& image_mask) {
    return define_clip(parent_space_and_clip, clip_rect,
                       std::span(complex_clips.begin(), complex_clips.size()), image_mask);
  }

  // A scroll frame: `content_rect` scrolls inside `clip_rect`, both in the parent's space; items
  // placed on the returned space and clip scroll with it. The frame starts at
  // `external_scroll_offset`; a transaction moves it by `external_id`.
  SpaceAndClip define_scroll_frame(const SpaceAndClip& parent_space_and_clip,
                                   std::optional<ExternalScrollId> external_id,
                                   const LayoutRect& content_rect, const LayoutRect& clip_rect,
                                   ScrollSensitivity scroll_sensitivity,
                                   const LayoutVector& external_scroll_offset);

  // ---- shadows ----
  void push_shadow(const SpaceAndClip& space_and_clip, const Shadow& shadow, bool inflate_picture);
  // Closes every open shadow; with none open, nothing is written and one warning is logged.
  void pop_all_shadows(std::string_view caller = "DisplayListBuilder::pop_all_shadows");

  // What is open: reference frames (written or skipped) and shadows since the last pop.
  size_t open_reference_frames() const { return reference_frames_written_.size(); }
  uint32_t open_shadows() const { return shadows_written_ + shadows_skipped_; }
  // "1 reference frame and 2 shadows", "nothing".
  std::string describe_open() const;
  // Writes the pops of everything still open (shadows first, then the frames innermost first),
  // silently; `finalize` does this with a warning.
  void close_open_scopes();

  // A push that the caller refused before it reached the builder (a host's bad argument): its
  // matching pop is skipped as a skipped push's is, so the list stays balanced.
  void note_refused_reference_frame() { reference_frames_written_.push_back(false); }
  void note_refused_shadow() { ++shadows_skipped_; }

 private:
  // Writes the item unless an enumeration field is out of range; returns whether it was written.
  bool push_item(const DisplayItem& item);
  // Removes the stops written directly before a gradient item that was skipped.
  void drop_stops_of_skipped_gradient();
  // The same for an item of one kind given by its fields, in the record's order: written
  // directly, without making the record.
  template <typename Kind, typename... Fields>
  bool push_kind(const Fields&... fields);
  // The state of an empty list: ids from the roots, nothing open, a new start time.
  void reset_list_state();
  // Makes room for `needed` more bytes, for the first item with the capacity hint.
  void make_room(size_t needed);
  // The stops in a vector with the scratch list's capacity; give it back with `stop_scratch_`.
  std::vector<GradientStop> copy_into_stop_scratch(std::span<const GradientStop> stops);

  // Where the last stops written lie in `data_`.
  struct WrittenStops {
    size_t start;
    size_t end;
  };

  vexil::ByteBuf data_;
  uint64_t next_clip_index_ = 1;
  uint64_t next_spatial_index_ = 2;
  uint64_t builder_start_time_ = 0;
  PipelineId pipeline_id_;
  LayoutSize content_size_;
  // Bytes to make room for at the first item: the hint given, or the size of the last list.
  size_t capacity_hint_ = 0;
  // Per open reference frame (innermost last): whether its push was written, so that the pop of
  // a skipped push is skipped too.
  std::vector<bool> reference_frames_written_;
  // Shadow pushes since the last PopAllShadows, written and skipped.
  uint32_t shadows_written_ = 0;
  uint32_t shadows_skipped_ = 0;
  std::optional<WrittenStops> last_stops_;
  // Reused by the gradient calls, which normalise a copy of the host's stops.
  std::vector<GradientStop> stop_scratch_;
};

// Whether every enumeration field of the item (and of its nested records, unions and optional
// values) holds a value within its type's range.
bool item_tags_in_range(const DisplayItem& item);

}  // namespace vexil::api
