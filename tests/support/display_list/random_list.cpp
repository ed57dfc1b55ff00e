// Random display lists from a fixed seed, and the rewriting of a list from what the iterator reads.
#include "tests/support/display_list/random_list.h"

#include <utility>

#include "tests/support/display_list/display_list_writer.h"

namespace vexil::test {

using namespace vexil::api;
using bytewise::AuxArrayRange;
using bytewise::AuxArrayReader;
using DI = DisplayItem;

namespace {

// The alternative's position in the variant, found by wrapping a default-built T, so the
// comparisons below follow the variant if its alternatives are reordered.
template <typename T>
size_t tag_of() {
  return DisplayItem::Value(T{}).index();
}

template <typename T>
std::vector<T> read_all(AuxArrayRange range) {
  return AuxArrayReader<T>(range).collect();
}

}  // namespace

// One generator feeds the shuffle, the fields and the arrays in turn, so adding, dropping or
// reordering a single draw changes everything after it for the same seed.
BuiltDisplayList random_every_kind_list(uint64_t seed, int per_kind, size_t max_array_len) {
  SeededRandom rng(seed);
  constexpr size_t kKinds = std::variant_size_v<DisplayItem::Value>;
  std::vector<size_t> tags;
  // With `per_kind` 2 the tags start out as 0, 0, 1, 1, 2, 2 and so on; with 0 the list stays
  // empty.
  for (size_t tag = 0; tag < kKinds; ++tag)
    for (int i = 0; i < per_kind; ++i) tags.push_back(tag);
  // A Fisher-Yates shuffle from the back: for i = 5, slot 4 swaps with one of slots 0 to 4 and is
  // then settled. It stops at i = 1, where only one choice would be left.
  for (size_t i = tags.size(); i > 1; --i) std::swap(tags[i - 1], tags[rng.below(i)]);

  DisplayListWriter writer;
  for (size_t tag : tags) {
    DisplayItem item;
    // `emplace` needs its index at compile time but the tag is known only at run time;
    // `with_index` runs the lambda for the one index that equals the tag.
    random_detail::with_index<kKinds>(
        tag, [&](auto i) { randomize(item.value.emplace<decltype(i)::value>(), rng); });
    // The item goes in before its arrays, the same order that `rewrite_from_reading` uses.
    writer.push(item);
    if (tag == tag_of<DI::Text>()) {
      writer.push_array(random_vector<GlyphInstance>(rng, max_array_len));
    } else if (tag == tag_of<DI::Clip>() || tag == tag_of<DI::ScrollFrame>()) {
      writer.push_array(random_vector<ComplexClipRegion>(rng, max_array_len));
    } else if (tag == tag_of<DI::ClipChain>()) {
      writer.push_array(random_vector<ClipId>(rng, max_array_len));
    } else if (tag == tag_of<DI::SetGradientStops>()) {
      writer.push_array(random_vector<GradientStop>(rng, max_array_len));
    } else if (tag == tag_of<DI::SetFilterOps>()) {
      writer.push_array(random_vector<FilterOp>(rng, max_array_len));
    } else if (tag == tag_of<DI::SetFilterData>()) {
      writer.push_array(random_vector<ComponentTransferFuncType>(rng, max_array_len));
      // Each channel draws its own length, so the four arrays usually differ in size and some may
      // be empty.
      for (int channel = 0; channel < 4; ++channel)
        writer.push_array(random_vector<float>(rng, max_array_len));
    } else if (tag == tag_of<DI::SetFilterPrimitives>()) {
      writer.push_array(random_vector<FilterPrimitive>(rng, max_array_len));
    }
  }
  return std::move(writer).finish();
}

// The branches mirror those of `random_every_kind_list`: a kind that gains an array there needs
// the same array here, in the same place, or the bytes will differ.
bytewise::Bytes rewrite_from_reading(const BuiltDisplayList& list) {
  DisplayListWriter writer;
  BuiltDisplayListIter it = list.iter();
  while (auto ref = it.next_raw()) {
    writer.push(ref->item());
    size_t tag = ref->item().tag();
    if (tag == tag_of<DI::Text>()) {
      writer.push_array(read_all<GlyphInstance>(ref->glyphs()));
    } else if (tag == tag_of<DI::Clip>() || tag == tag_of<DI::ScrollFrame>()) {
      writer.push_array(read_all<ComplexClipRegion>(ref->complex_clip()));
    } else if (tag == tag_of<DI::ClipChain>()) {
      writer.push_array(read_all<ClipId>(ref->clip_chain_items()));
    } else if (tag == tag_of<DI::SetGradientStops>()) {
      writer.push_array(read_all<GradientStop>(ref->gradient_stops()));
    } else if (tag == tag_of<DI::SetFilterOps>()) {
      writer.push_array(read_all<FilterOp>(ref->filters()));
    } else if (tag == tag_of<DI::SetFilterData>()) {
      // `next_raw` keeps every filter-data record since the last `next`: this item's is the last.
      const FilterDataRanges& data = ref->filter_datas().back();
      writer.push_array(read_all<ComponentTransferFuncType>(data.func_types));
      // The channels are written as red, green, blue, alpha after the function types; another
      // order would change the bytes.
      for (AuxArrayRange channel : {data.r_values, data.g_values, data.b_values, data.a_values})
        writer.push_array(read_all<float>(channel));
    } else if (tag == tag_of<DI::SetFilterPrimitives>()) {
      writer.push_array(read_all<FilterPrimitive>(ref->filter_primitives()));
    }
  }
  BuiltDisplayList rewritten = std::move(writer).finish();
  // The bytes are copied out because `rewritten` is destroyed on return.
  return bytewise::Bytes(rewritten.data().begin(), rewritten.data().end());
}

}  // namespace vexil::test
