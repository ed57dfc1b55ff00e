// The built display list, its iterator and the display-list builder.
#include "vexil_api/src/display_list.h"

#include <array>
#include <type_traits>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "vexil_api/src/gradient_builder.h"

namespace vexil::api {
namespace {

constexpr std::string_view kLogTarget = "vexil_api::display_list";

// The tag of item kind T: its index in `DisplayItem::Value`.
template <typename T, typename V = DisplayItem::Value>
struct TagOf;
template <typename T, typename... Ts>
struct TagOf<T, std::variant<Ts...>> {
  // The fold counts the alternatives that come before T and stops at the first match, because `&&`
  // short-circuits on false. With T as the second of three alternatives, the first raises i to 1,
  // the second yields false, and the tag is 1.
  static constexpr size_t value = [] {
    size_t i = 0;
    (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
  // With no match the fold runs through the whole pack and i equals its size, so asking for the
  // tag of a type that is not an item kind fails to compile.
  static_assert(value < sizeof...(Ts));
};
template <typename T>
constexpr size_t kTag = TagOf<T>::value;

// ---- tag range check over a value's encoded fields ----

template <typename T>
struct IsPropertyBinding : std::false_type {};
template <typename T>
struct IsPropertyBinding<PropertyBinding<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// Inlined all the way down: most fields hold no enumeration, and the check of an item comes to a
// few compares.
template <typename T>
BYTEWISE_INLINE bool tags_ok(const T& value);

// Handed to a record's `bytewise_fields`, which calls it with the record's fields. Each field goes
// back into `tags_ok`, so nested records are checked to any depth. The fold stops at the first bad
// field, and a record without fields passes.
struct FieldsTagsOk {
  template <typename... Fs>
  BYTEWISE_INLINE bool operator()(const Fs&... fields) const {
    return (tags_ok(fields) && ...);
  }
};

template <typename T>
BYTEWISE_INLINE bool tags_ok(const T& value) {
  // The first branch that matches T decides at compile time how the value is checked. The wrapper
  // templates are tested before the general record case, since each needs its own rule for
  // reaching the value inside.
  if constexpr (bytewise::CodecEnum<T>) {
    return bytewise::tag_in_range(value);
  } else if constexpr (IsPropertyBinding<T>::value) {
    // The kind is compared as a raw byte, so a value outside 0 and 1 is rejected before the
    // payload is looked at. The payload is then checked for either kind.
    auto kind = static_cast<uint8_t>(value.kind);
    return kind <= 1 && tags_ok(value.value);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional holds no enumeration and passes.
    return !value || tags_ok(*value);
  } else if constexpr (IsVariant<T>::value) {
    // A valueless variant has the index `variant_npos`, which matches no alternative, so it must
    // be turned away before the dispatch below.
    if (value.valueless_by_exception()) return false;
    // `with_index` turns the runtime index into a constant, which `get_if` needs as a template
    // argument. The pointer it returns is not null, because the constant equals the variant's
    // current index.
    return bytewise::detail::with_index<std::variant_size_v<T>>(
        value.index(), [&](auto i) BYTEWISE_INLINE_LAMBDA {
          return tags_ok(*std::get_if<decltype(i)::value>(&value));
        });
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& e : value)
      if (!tags_ok(e)) return false;
    return true;
  } else if constexpr (bytewise::CodecRecord<T>) {
    return value.bytewise_fields(FieldsTagsOk{});
  } else {
    // A type that matches no branch above passes unchecked. A new wrapper or container that can
    // hold an enumeration therefore needs a branch of its own, or bad values in it go unnoticed.
    return true;  // scalars, bools, geometry and field-less alternatives
  }
}

// Writes one auxiliary array directly after its item.
template <typename T>
void push_array(std::span<const T> elements, vexil::ByteBuf& data) {
  bytewise::poke_aux_array(elements, data);
}

using ItemCodec = bytewise::Codec<DisplayItem::Value>;
constexpr size_t kItemKinds = std::variant_size_v<DisplayItem::Value>;

}  // namespace

// Covers the item's own fields only. Arrays written after an item are not part of it, which is why
// `define_clip` checks its regions separately.
bool item_tags_in_range(const DisplayItem& item) { return tags_ok(item.value); }

// ---- BuiltDisplayList ----

BuiltDisplayList BuiltDisplayList::from_data(vexil::ByteBuf data,
                                             DisplayListDescriptor descriptor) {
  // The bytes are taken over without being parsed. They are expected to end in the zeros that
  // `finalize` appends: `read_item` stops once no more than `kDisplayItemMaxSize` bytes are left,
  // so data without that tail would lose its last items.
  BuiltDisplayList list;
  list.data_ = std::move(data);
  list.descriptor_ = descriptor;
  return list;
}

BuiltDisplayListIter BuiltDisplayList::iter() const {
  return BuiltDisplayListIter::new_with_list_and_data(*this, data());
}

// ---- FilterDataRanges ----

FilterData FilterDataRanges::decode() const {
  FilterData out;
  // The pointers fix the order in which stored types are assigned: red, green, blue, alpha.
  std::array<ComponentTransferFuncType*, 4> types = {&out.func_r_type, &out.func_g_type,
                                                     &out.func_b_type, &out.func_a_type};
  bytewise::AuxArrayReader<ComponentTransferFuncType> type_reader(func_types);
  for (ComponentTransferFuncType* t : types) {
    std::optional<ComponentTransferFuncType> v = type_reader.next();
    // A short array leaves the remaining types as `FilterData` initialises them. With two stored
    // types, red and green are set while blue and alpha keep their initial values. Types past the
    // fourth are not read.
    if (!v) break;
    *t = *v;
  }
  out.r_values = bytewise::AuxArrayReader<float>(r_values).collect();
  out.g_values = bytewise::AuxArrayReader<float>(g_values).collect();
  out.b_values = bytewise::AuxArrayReader<float>(b_values).collect();
  out.a_values = bytewise::AuxArrayReader<float>(a_values).collect();
  return out;
}

// ---- BuiltDisplayListIter ----

BuiltDisplayListIter BuiltDisplayListIter::new_with_list_and_data(const BuiltDisplayList& list,
                                                                  bytewise::ByteSlice data) {
  return BuiltDisplayListIter(list, data);
}

// One switch on the tag decodes the item into the current slot and takes its arrays.
[[gnu::always_inline]] inline bool BuiltDisplayListIter::read_item() {
  // The red zone is never read as an item.
  if (data_.size() <= bytewise::kDisplayItemMaxSize) return false;
  // More than `kDisplayItemMaxSize` bytes lie ahead at this point. The decoder below is given no
  // end pointer, so it is this margin that keeps the fixed part of an item within the buffer.
  const uint8_t* start = data_.data();
  uint8_t tag = bytewise::read_tag(start, ItemCodec::kInfo.max_tag, ItemCodec::kInfo.name);
  // Inside the lambda the tag is a constant, so `if constexpr` keeps only the array reads of that
  // one kind. These reads must mirror what the builder writes after each kind; a mismatch would
  // make the next read start in the middle of an item.
  bytewise::detail::with_index<kItemKinds>(tag, [&](auto kind) BYTEWISE_INLINE_LAMBDA {
    constexpr size_t kKind = decltype(kind)::value;
    // Decodes straight into the current slot, starting after the tag byte, so the previous item is
    // overwritten. The returned pointer marks where the item's arrays begin.
    const uint8_t* end = bytewise::decode_alternative<kKind>(cur_item_.value, start + 1);
    size_t used = static_cast<size_t>(end - start);
    // The subtraction below is unsigned: with 300 bytes left and 304 used it would wrap to a huge
    // size instead of going negative.
    if (used > data_.size()) [[unlikely]]
      bytewise::fail_max_size_wrong();
    // Moves past the fixed part first, since `skip_aux_array` takes the array that begins at the
    // front of `data_`.
    data_ = bytewise::ByteSlice(end, data_.size() - used);

    // The glyphs stay until the next text item; the other ranges are emptied by `next`.
    using bytewise::skip_aux_array;
    if constexpr (kKind == kTag<DisplayItem::Text>) {
      cur_glyphs_ = skip_aux_array(data_);
    } else if constexpr (kKind == kTag<DisplayItem::Clip> ||
                         kKind == kTag<DisplayItem::ScrollFrame>) {
      cur_complex_clip_ = skip_aux_array(data_);
      // Tells `reset_state_ranges` that there is something to empty, so most items pay only for a
      // flag test. A branch that sets any range other than the glyphs has to set this too, or the
      // range would linger into later items.
      per_item_ranges_set_ = true;
    } else if constexpr (kKind == kTag<DisplayItem::ClipChain>) {
      cur_clip_chain_items_ = skip_aux_array(data_);
      per_item_ranges_set_ = true;
    } else if constexpr (kKind == kTag<DisplayItem::SetGradientStops>) {
      cur_stops_ = skip_aux_array(data_);
      per_item_ranges_set_ = true;
    } else if constexpr (kKind == kTag<DisplayItem::SetFilterOps>) {
      cur_filters_ = skip_aux_array(data_);
      per_item_ranges_set_ = true;
    } else if constexpr (kKind == kTag<DisplayItem::SetFilterData>) {
      // Five arrays follow this item, in the order function types, red, green, blue, alpha. The
      // order of these calls is what assigns each array to its channel.
      FilterDataRanges record;
      record.func_types = skip_aux_array(data_);
      record.r_values = skip_aux_array(data_);
      record.g_values = skip_aux_array(data_);
      record.b_values = skip_aux_array(data_);
      record.a_values = skip_aux_array(data_);
      // Appended rather than assigned: several of these items may precede one visible item, and
      // all their records are kept. The other ranges hold just the latest array.
      cur_filter_data_.push_back(record);
      per_item_ranges_set_ = true;
    } else if constexpr (kKind == kTag<DisplayItem::SetFilterPrimitives>) {
      cur_filter_primitives_ = skip_aux_array(data_);
      per_item_ranges_set_ = true;
    }
  });
  return true;
}

// Stops at every item, including those that only set state, and does not empty the ranges first.
// Filter data records thus pile up over raw reads until a `reset_state_ranges`.
bool BuiltDisplayListIter::read_raw() { return read_item(); }

void BuiltDisplayListIter::reset_state_ranges() {
  // The glyphs stay: the next text item replaces them.
  if (!per_item_ranges_set_) return;
  // Lowered here and raised again by the next item that brings a range, so repeated resets with
  // nothing in between return at once.
  per_item_ranges_set_ = false;
  cur_stops_ = {};
  cur_complex_clip_ = {};
  cur_clip_chain_items_ = {};
  cur_filters_ = {};
  cur_filter_primitives_ = {};
  cur_filter_data_.clear();
}

// Reads on to the next item that is not a mere state setter. For SetGradientStops followed by
// Gradient, the first pass fills `cur_stops_` and loops, the second returns true with the stops
// still in place, and the following call empties them.
bool BuiltDisplayListIter::read_visible() {
  // Done once, before the loop. Inside it, the ranges would be wiped between the state item that
  // sets them and the visible item that uses them.
  reset_state_ranges();
  while (read_item()) {
    size_t tag = cur_item_.tag();
    // Relies on the state-setting kinds being neighbours in `DisplayItem::Value`, from
    // SetGradientStops to SetFilterPrimitives. An alternative inserted between them would be
    // passed over as state, and a state setter placed outside would be returned as visible.
    if (tag < kTag<DisplayItem::SetGradientStops> || tag > kTag<DisplayItem::SetFilterPrimitives>)
      return true;
  }
  // The data ran out; state items at the very end with no visible item after them are consumed
  // without being reported.
  return false;
}

bool BuiltDisplayListIter::current_stacking_context_empty() {
  // A peeked item already sits in `cur_item_`, so asking twice looks at the same item instead of
  // reading a further one. Running out of data counts as empty and leaves the flag down.
  if (!peeked_) {
    if (!read_visible()) return true;
    peeked_ = true;
  }
  return std::holds_alternative<DisplayItem::PopStackingContext>(cur_item_.value);
}

// Expects the context's own push to have been read already, and consumes everything up to and
// including its matching pop. For push, rectangle, pop, pop the depth goes 1, 1, 0, and the last
// pop returns. If the data ends first, the loop simply ends.
void BuiltDisplayListIter::skip_current_stacking_context() {
  uint64_t depth = 0;
  while (std::optional<DisplayItemRef> item = next()) {
    const DisplayItem::Value& v = item->item().value;
    if (std::holds_alternative<DisplayItem::PushStackingContext>(v)) {
      ++depth;
    } else if (std::holds_alternative<DisplayItem::PopStackingContext>(v)) {
      // Tested before the decrement: at depth 0 this pop belongs to the context being skipped, and
      // decrementing the unsigned counter would wrap.
      if (depth == 0) return;
      --depth;
    }
  }
}

void BuiltDisplayListIter::add_debug_stats(std::string_view name, uint64_t count, uint64_t bytes) {
  auto it = stats_.find(name);
  // A string is built only for a name not seen before; later additions find the entry through the
  // view.
  if (it == stats_.end()) it = stats_.emplace(std::string(name), DisplayItemStats{}).first;
  it->second.total_count += count;
  it->second.num_bytes += bytes;
}

// Adds the other iterator's totals name by name and leaves them in place there, so merging the
// same iterator twice counts its items twice.
void BuiltDisplayListIter::merge_debug_stats_from(const BuiltDisplayListIter& other) {
  for (const auto& [name, stats] : other.stats_)
    add_debug_stats(name, stats.total_count, stats.num_bytes);
}

// ---- DisplayListBuilder ----

DisplayListBuilder::DisplayListBuilder(PipelineId pipeline_id, LayoutSize content_size,
                                       size_t capacity_hint)
    : builder_start_time_(vexil::monotonic_ns()),
      pipeline_id_(pipeline_id),
      content_size_(content_size),
      capacity_hint_(capacity_hint) {}

DisplayListBuilder::Finalized DisplayListBuilder::finalize() && {
  // Open scopes are closed before the zeros are appended, because closing writes pop items and the
  // zeros have to be the last bytes of the list.
  if (open_reference_frames() > 0 || open_shadows() > 0) {
    VX_WARN(kLogTarget, "finalize: {} left open; closed at the end of the list", describe_open());
    close_open_scopes();
  }
  // This is the red zone that `read_item` refuses to start an item in. It lets the last real item
  // be decoded with a full `kDisplayItemMaxSize` bytes ahead of it.
  bytewise::poke_zeros(data_, bytewise::kDisplayItemMaxSize);
  uint64_t finish = vexil::monotonic_ns();
  // The two counters hold the next unused index, not the last one given out. If clip indices start
  // at 1 and two clips were defined, the value stored is 3.
  DisplayListDescriptor descriptor{builder_start_time_, finish, 0, next_clip_index_,
                                   next_spatial_index_};
  return Finalized{pipeline_id_, content_size_,
                   BuiltDisplayList::from_data(std::move(data_), descriptor)};
}

DisplayListBuilder::Finalized DisplayListBuilder::finalize_and_reset() {
  // The cast moves nothing by itself; `finalize` moves only the buffer out, so the builder's other
  // members remain usable afterwards. The reset has to come later, since `finalize` still reads
  // the start time and both counters.
  Finalized done = std::move(*this).finalize();
  data_ = vexil::ByteBuf();
  // The finished list's size becomes the guess for the next one, so a similar list can be built
  // with a single allocation. `make_room` applies it when the first item is pushed.
  capacity_hint_ = done.list.size_in_bytes();
  reset_list_state();
  return done;
}

void DisplayListBuilder::make_room(size_t needed) {
  // The first item of a list takes the room of the hint at once. Taken then, rather than when the
  // builder is made or reset, the block can be one that the host freed in between: the last list's.
  if (data_.capacity() == 0 && capacity_hint_ > needed) needed = capacity_hint_;
  data_.reserve(needed);
}

void DisplayListBuilder::reset_list_state() {
  // Clip index 0 and spatial indices 0 and 1 are not handed out after a reset. The pipeline id and
  // content size are left alone and carry over to the next list.
  next_clip_index_ = 1;
  next_spatial_index_ = 2;
  builder_start_time_ = vexil::monotonic_ns();
  reference_frames_written_.clear();
  shadows_written_ = 0;
  shadows_skipped_ = 0;
  // These are offsets into the previous buffer. Kept, they could happen to match a size of the new
  // one and make `drop_stops_of_skipped_gradient` cut off unrelated items.
  last_stops_.reset();
}

// Returns false with nothing appended when a tag is out of range. Callers that write an array or
// track a scope depend on that result to keep the list consistent.
bool DisplayListBuilder::push_item(const DisplayItem& item) {
  if (!item_tags_in_range(item)) {
    VX_WARN(kLogTarget, "{} not written: an enumeration value is out of range: {}",
            item.kind_name(), vexil::dbg(item));
    return false;
  }
  bytewise::poke_into_vec(item, data_);
  return true;
}

// Encodes the fields straight into the buffer without building a `DisplayItem`. Returns whether
// the item was written, and any array that belongs to it must then be pushed directly after it.
template <typename Kind, typename... Fields>
bool DisplayListBuilder::push_kind(const Fields&... fields) {
  // Compares types only. Two neighbouring fields of the same type, such as tile size and tile
  // spacing, can be swapped in a call without this noticing.
  static_assert(std::is_same_v<bytewise::field_types_of<Kind>, bytewise::TypeList<Fields...>>,
                "the item's fields, in the record's order");
  // An item with a value out of range takes the general path, which reports and skips it; out of
  // line, so that the record it makes does not weigh on the common case.
  if (!(tags_ok(fields) && ...)) [[unlikely]]
    return [&]() __attribute__((noinline, cold)) { return push_item(DisplayItem{Kind{fields...}}); }
  ();
  // Every item makes room for the largest one, as the general path does.
  constexpr size_t kRoom = bytewise::kDisplayItemMaxSize;
  // The tag byte plus the largest encoding of this kind must fit the window opened below, as the
  // encoder is given only a start pointer and no limit.
  static_assert(1 + bytewise::max_size_of<Kind> <= kRoom);
  if (data_.capacity() - data_.size() < kRoom) [[unlikely]]
    make_room(kRoom);
  uint8_t* start = bytewise::detail::open_write_window(data_, kRoom);
  *start = static_cast<uint8_t>(kTag<Kind>);
  // The fields go in after the tag byte, matching `read_item`, which decodes from `start + 1`. The
  // encoder's result tells the window's closing how far the item reached within the reserved room.
  bytewise::detail::close_write_window(data_, start, kRoom,
                                       bytewise::encode_fields(start + 1, fields...));
  return true;
}

// The result of `push_kind` can be ignored here, as in the other pushes with no array, stops or
// scope attached: a skipped item leaves nothing behind to undo.
void DisplayListBuilder::push_rect(const CommonItemProperties& common, const ColorF& color) {
  push_kind<DisplayItem::Rectangle>(common, color);
}

void DisplayListBuilder::push_border(const CommonItemProperties& common, const LayoutRect& bounds,
                                     const LayoutSideOffsets& widths,
                                     const BorderDetails& details) {
  push_kind<DisplayItem::Border>(common, bounds, widths, details);
}

void DisplayListBuilder::push_box_shadow(const CommonItemProperties& common,
                                         const LayoutRect& box_bounds, const LayoutVector& offset,
                                         const ColorF& color, float blur_radius,
                                         float spread_radius, const BorderRadius& border_radius,
                                         BoxShadowClipMode clip_mode) {
  push_kind<DisplayItem::BoxShadow>(common, box_bounds, offset, color, blur_radius, spread_radius,
                                    border_radius, clip_mode);
}

void DisplayListBuilder::push_gradient(const CommonItemProperties& common, const LayoutRect& bounds,
                                       const LinearGradient& gradient, const LayoutSize& tile_size,
                                       const LayoutSize& tile_spacing) {
  // The stops were written earlier by `create_gradient`, so skipping the gradient means taking
  // them back out. The gradient comes last in this record, whereas the radial record has it right
  // after the bounds.
  if (!push_kind<DisplayItem::Gradient>(common, bounds, tile_size, tile_spacing, gradient))
    drop_stops_of_skipped_gradient();
}

void DisplayListBuilder::push_radial_gradient(const CommonItemProperties& common,
                                              const LayoutRect& bounds,
                                              const RadialGradient& gradient,
                                              const LayoutSize& tile_size,
                                              const LayoutSize& tile_spacing) {
  if (!push_kind<DisplayItem::RadialGradient>(common, bounds, gradient, tile_size, tile_spacing))
    drop_stops_of_skipped_gradient();
}

void DisplayListBuilder::push_image(const CommonItemProperties& common, const LayoutRect& bounds,
                                    ImageRendering image_rendering, AlphaType alpha_type,
                                    ImageKey key, const ColorF& color) {
  // The arguments follow the record's order, not the parameter order: the key goes before the
  // rendering mode and alpha type. The repeating image does the same.
  push_kind<DisplayItem::Image>(common, bounds, key, image_rendering, alpha_type, color);
}

void DisplayListBuilder::push_repeating_image(const CommonItemProperties& common,
                                              const LayoutRect& bounds,
                                              const LayoutSize& stretch_size,
                                              const LayoutSize& tile_spacing,
                                              ImageRendering image_rendering, AlphaType alpha_type,
                                              ImageKey key, const ColorF& color) {
  push_kind<DisplayItem::RepeatingImage>(common, bounds, stretch_size, tile_spacing, key,
                                         image_rendering, alpha_type, color);
}

void DisplayListBuilder::push_text(const CommonItemProperties& common, const LayoutRect& bounds,
                                   std::span<const GlyphInstance> glyphs, FontInstanceKey font_key,
                                   const ColorF& color,
                                   const std::optional<GlyphRenderOptions>& glyph_options) {
  // Glyphs are written only behind their text item. Without it, the iterator would try to read
  // their bytes as items.
  if (push_kind<DisplayItem::Text>(common, bounds, color, font_key, glyph_options))
    push_array(glyphs, data_);
}

std::vector<GradientStop> DisplayListBuilder::copy_into_stop_scratch(
    std::span<const GradientStop> stops) {
  // Takes the scratch vector's allocation along, and `assign` reuses it when it is large enough.
  // The callers hand the vector back through `into_stops`; until then the member is left
  // moved-from.
  std::vector<GradientStop> copy = std::move(stop_scratch_);
  copy.assign(stops.begin(), stops.end());
  return copy;
}

LinearGradient DisplayListBuilder::create_gradient(LayoutPoint start_point, LayoutPoint end_point,
                                                   std::span<const GradientStop> stops,
                                                   ExtendMode extend_mode) {
  if (!bytewise::tag_in_range(extend_mode)) {
    // The gradient item that follows will be skipped for the same reason; write no stops for it.
    VX_WARN(kLogTarget, "gradient stops not written: extend mode {} is out of range",
            static_cast<unsigned>(extend_mode));
    return LinearGradient{start_point, end_point, extend_mode};
  }
  GradientBuilder builder(copy_into_stop_scratch(stops));
  LinearGradient gradient = builder.linear_gradient(start_point, end_point, extend_mode);
  // Fetched after `linear_gradient`, so the list receives the stops as that call leaves them.
  push_stops(builder.stops());
  stop_scratch_ = std::move(builder).into_stops();
  return gradient;
}

RadialGradient DisplayListBuilder::create_radial_gradient(LayoutPoint center, LayoutSize radius,
                                                          std::span<const GradientStop> stops,
                                                          ExtendMode extend_mode) {
  // Same rule as for linear gradients: the returned value keeps the bad extend mode, so
  // `push_radial_gradient` rejects the item that carries it.
  if (!bytewise::tag_in_range(extend_mode)) {
    VX_WARN(kLogTarget, "gradient stops not written: extend mode {} is out of range",
            static_cast<unsigned>(extend_mode));
    return RadialGradient{center, radius, 0, 1, extend_mode};
  }
  GradientBuilder builder(copy_into_stop_scratch(stops));
  RadialGradient gradient = builder.radial_gradient(center, radius, extend_mode);
  push_stops(builder.stops());
  stop_scratch_ = std::move(builder).into_stops();
  return gradient;
}

void DisplayListBuilder::push_stops(std::span<const GradientStop> stops) {
  // Without stops no item is written at all. The gradient then finds an empty range, because
  // `read_visible` clears the previous stops.
  if (stops.empty()) return;
  // Taken before the item is written, so that cutting back to it removes the SetGradientStops item
  // along with its array.
  const size_t start = data_.size();
  push_kind<DisplayItem::SetGradientStops>();
  push_array(stops, data_);
  last_stops_ = WrittenStops{start, data_.size()};
}

// With stops written from 120 to 180, a skipped gradient finds the size still at 180 and cuts back
// to 120. Had another item brought the size to 220, the stops would stay. A gradient that was
// written moves the size past its stops, which protects them from a later failure.
void DisplayListBuilder::drop_stops_of_skipped_gradient() {
  // Only stops with nothing written after them are the skipped item's; they would otherwise go
  // to the next item that reads stops.
  if (last_stops_ && last_stops_->end == data_.size()) data_.resize(last_stops_->start);
  // Forgotten in both cases, so a second skipped gradient cannot act on the same offsets.
  last_stops_.reset();
}

SpatialId DisplayListBuilder::push_reference_frame(
    LayoutPoint origin, SpatialId parent_spatial_id, TransformStyle transform_style,
    const PropertyBinding<LayoutTransform>& transform, const ReferenceFrameKind& kind) {
  // The index is used up even if the item turns out to be skipped, so the caller gets an id in any
  // case and later ids stay distinct.
  SpatialId id = SpatialId::new_(next_spatial_index_++, pipeline_id_);
  bool written = push_kind<DisplayItem::PushReferenceFrame>(origin, parent_spatial_id, kind,
                                                            transform_style, transform, id);
  // Skipped frames are recorded too, since the caller will still pop them. The flag tells that pop
  // whether it has a push in the list to match.
  reference_frames_written_.push_back(written);
  return id;
}

void DisplayListBuilder::pop_reference_frame(std::string_view caller) {
  if (reference_frames_written_.empty()) {
    VX_WARN(kLogTarget, "{}: no reference frame is open (open: {}); nothing is written", caller,
            describe_open());
    return;
  }
  // Frames close in reverse order. After a written push and then a skipped one, the first pop
  // writes nothing and the second writes the pop item, so pushes and pops in the list stay
  // balanced.
  bool written = reference_frames_written_.back();
  reference_frames_written_.pop_back();
  if (!written) return;  // its push was skipped
  push_kind<DisplayItem::PopReferenceFrame>();
}

std::string DisplayListBuilder::describe_open() const {
  const size_t frames = open_reference_frames();
  const uint32_t shadows = open_shadows();
  // Returned text is meant to sit inside a log line, for example "2 reference frames and 1
  // shadow".
  if (frames == 0 && shadows == 0) return "nothing";
  std::string out;
  if (frames > 0) out = fmt::format("{} reference frame{}", frames, frames == 1 ? "" : "s");
  if (frames > 0 && shadows > 0) out += " and ";
  if (shadows > 0) out += fmt::format("{} shadow{}", shadows, shadows == 1 ? "" : "s");
  return out;
}

void DisplayListBuilder::close_open_scopes() {
  // The test avoids the warning `pop_all_shadows` gives when none is open. Each call in the loop
  // below removes one entry, so the loop ends.
  if (open_shadows() > 0) pop_all_shadows();
  while (!reference_frames_written_.empty()) pop_reference_frame();
}

// Clips and scroll frames draw from this one counter, so their clip ids do not collide within a
// list.
ClipId DisplayListBuilder::generate_clip_index() {
  return ClipId::clip(next_clip_index_++, pipeline_id_);
}

ClipId DisplayListBuilder::define_clip(const SpaceAndClip& parent_space_and_clip,
                                       const LayoutRect& clip_rect,
                                       std::span<const ComplexClipRegion> complex_clips,
                                       const std::optional<ClipImageMask>& image_mask) {
  ClipId id = generate_clip_index();
  // All regions are checked before anything is written: `push_array` does not look at tags, and
  // once the Clip item is in the buffer its array has to follow. One bad region drops the whole
  // clip, yet its id is still returned.
  for (const ComplexClipRegion& region : complex_clips) {
    if (!tags_ok(region)) {
      VX_WARN(kLogTarget, "Clip not written: a clip region's mode is out of range: {}",
              vexil::dbg(region));
      return id;
    }
  }
  if (push_kind<DisplayItem::Clip>(id, parent_space_and_clip, clip_rect, image_mask))
    push_array(complex_clips, data_);
  return id;
}

SpaceAndClip DisplayListBuilder::define_scroll_frame(const SpaceAndClip& parent_space_and_clip,
                                                     std::optional<ExternalScrollId> external_id,
                                                     const LayoutRect& content_rect,
                                                     const LayoutRect& clip_rect,
                                                     ScrollSensitivity scroll_sensitivity,
                                                     const LayoutVector& external_scroll_offset) {
  const ClipId clip_id = generate_clip_index();
  // Shares its counter with `push_reference_frame`, so scroll frames and reference frames have
  // distinct spatial ids.
  const SpatialId scroll_frame_id = SpatialId::new_(next_spatial_index_++, pipeline_id_);
  // The frame's complex clip regions follow it; this builder writes none.
  if (push_kind<DisplayItem::ScrollFrame>(
          clip_id, scroll_frame_id, content_rect, clip_rect, parent_space_and_clip, external_id,
          std::optional<ClipImageMask>{}, scroll_sensitivity, external_scroll_offset)) {
    // The empty array still has to be written. `read_item` takes one array after every ScrollFrame
    // and would otherwise consume the start of the next item as if it were one.
    push_array(std::span<const ComplexClipRegion>{}, data_);
  }
  return SpaceAndClip{scroll_frame_id, clip_id};
}

void DisplayListBuilder::push_shadow(const SpaceAndClip& space_and_clip, const Shadow& shadow,
                                     bool inflate_picture) {
  // Plain counts are enough here, unlike the per-frame flags, because a single pop item closes all
  // the shadows together.
  if (push_kind<DisplayItem::PushShadow>(space_and_clip, shadow, inflate_picture))
    ++shadows_written_;
  else
    ++shadows_skipped_;
}

void DisplayListBuilder::pop_all_shadows(std::string_view caller) {
  if (open_shadows() == 0) {
    VX_WARN(kLogTarget, "{}: no shadow is open (open: {}); nothing is written", caller,
            describe_open());
    return;
  }
  // A pop that would close only skipped shadows is skipped as well.
  bool only_skipped = shadows_written_ == 0 && shadows_skipped_ > 0;
  shadows_written_ = 0;
  shadows_skipped_ = 0;
  if (only_skipped) return;
  push_kind<DisplayItem::PopAllShadows>();
}

}  // namespace vexil::api
