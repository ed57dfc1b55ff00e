/*
 * Reduces a picture's optional composite mode to a tag and a payload that can be compared and
 * hashed. `PictureCompositeKey::from` picks the branch: plain filters go through `from_filter`,
 * while an SVG filter becomes a list of node keys, whose composite operators get keys of their
 * own. On the way most float parameters become `Px60` and colours `ColorU`, so inputs that convert
 * to the same values share a key. The hash functions then feed the converted fields to the hasher,
 * never the original floats of those parameters.
 */
#include "vexil/src/prim_store/picture_key.h"

#include <type_traits>

#include "base/fatal.h"

namespace vexil {

namespace {

using Key = PictureCompositeKey;
using Tag = PictureCompositeKey::Tag;

// Hashes which alternative the input holds, then the index if it refers to a node by position;
// without the index, inputs from nodes 0 and 1 would feed the same data.
void hash_input(Hasher& h, const api::FilterPrimitiveInput& input) {
  vx_hash(h, input.value.index());
  if (const auto* p = std::get_if<api::FilterPrimitiveInput::PrimitiveIndex>(&input.value))
    vx_hash(h, p->index);
}

template <size_t N>
std::array<api::Px60, N> px60_array(const std::array<float, N>& values) {
  std::array<api::Px60, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = api::px_to_px60(values[i]);
  return out;
}

Key amount(Tag tag, float value) { return {tag, api::px_to_px60(value)}; }

Key from_filter(const Filter& filter) {
  return std::visit(
      [](const auto& f) -> Key {
        using T = std::decay_t<decltype(f)>;
        // The chain ends in an assertion that depends on `T`, so it fires only for a filter type
        // that no branch handles: a new filter does not compile until it is given a key here.
        if constexpr (std::is_same_v<T, Filter::Identity>)
          return {Tag::Identity, std::monostate{}};
        else if constexpr (std::is_same_v<T, Filter::Blur>)
          return amount(Tag::Blur, f.radius);
        else if constexpr (std::is_same_v<T, Filter::Brightness>)
          return amount(Tag::Brightness, f.amount);
        else if constexpr (std::is_same_v<T, Filter::Contrast>)
          return amount(Tag::Contrast, f.amount);
        else if constexpr (std::is_same_v<T, Filter::Grayscale>)
          return amount(Tag::Grayscale, f.amount);
        else if constexpr (std::is_same_v<T, Filter::HueRotate>)
          return amount(Tag::HueRotate, f.angle);
        else if constexpr (std::is_same_v<T, Filter::Invert>)
          return amount(Tag::Invert, f.amount);
        else if constexpr (std::is_same_v<T, Filter::Opacity>) {
          // A bound opacity has its own tag and carries the binding's id beside the current value,
          // so it stays distinct from a fixed opacity of the same value, and two bindings that
          // happen to hold equal values stay distinct too.
          if (f.binding.is_binding())
            return {Tag::OpacityBinding,
                    Key::OpacityBinding{f.binding.id, api::px_to_px60(f.value)}};
          return amount(Tag::Opacity, f.value);
        } else if constexpr (std::is_same_v<T, Filter::Saturate>)
          return amount(Tag::Saturate, f.amount);
        else if constexpr (std::is_same_v<T, Filter::Sepia>)
          return amount(Tag::Sepia, f.amount);
        else if constexpr (std::is_same_v<T, Filter::DropShadows>) {
          // Shadows keep their list order. Blur radius and colour are converted, but the offset
          // goes into the key as it is.
          std::vector<Key::ShadowKey> shadows;
          shadows.reserve(f.shadows.size());
          for (const api::Shadow& s : f.shadows)
            shadows.push_back(
                {s.offset, api::px_to_px60(s.blur_radius), api::ColorU::from(s.color)});
          return {Tag::DropShadows, std::move(shadows)};
        } else if constexpr (std::is_same_v<T, Filter::ColorMatrix>) {
          // A moved-from matrix has no values; it keys as the zero matrix.
          return {Tag::ColorMatrix, f.matrix ? px60_array(*f.matrix) : std::array<api::Px60, 20>{}};
        } else if constexpr (std::is_same_v<T, Filter::SrgbToLinear>)
          return {Tag::SrgbToLinear, std::monostate{}};
        else if constexpr (std::is_same_v<T, Filter::LinearToSrgb>)
          return {Tag::LinearToSrgb, std::monostate{}};
        else if constexpr (std::is_same_v<T, Filter::ComponentTransfer>)
          fatal("bug: a component-transfer filter keys through its filter data's handle");
        else if constexpr (std::is_same_v<T, Filter::Flood>)
          return {Tag::Flood, api::ColorU::from(f.color)};
        else
          static_assert(sizeof(T) == 0, "every filter is keyed");
      },
      filter.value);
}

}  // namespace

CompositeOperatorKey CompositeOperatorKey::from(const api::CompositeOperator& op) {
  using Op = api::CompositeOperator;
  return std::visit(
      [](const auto& o) -> CompositeOperatorKey {
        using T = std::decay_t<decltype(o)>;
        // Operators without coefficients leave them value-initialised, so two `Over` keys cannot
        // differ in unused data. The final branch takes whatever type is left and reads its `k`,
        // which only suits the arithmetic operator.
        if constexpr (std::is_same_v<T, Op::Over>)
          return {Tag::Over, {}};
        else if constexpr (std::is_same_v<T, Op::In>)
          return {Tag::In, {}};
        else if constexpr (std::is_same_v<T, Op::Atop>)
          return {Tag::Atop, {}};
        else if constexpr (std::is_same_v<T, Op::Out>)
          return {Tag::Out, {}};
        else if constexpr (std::is_same_v<T, Op::Xor>)
          return {Tag::Xor, {}};
        else if constexpr (std::is_same_v<T, Op::Lighter>)
          return {Tag::Lighter, {}};
        else
          return {Tag::Arithmetic, px60_array(o.k)};
      },
      op.value);
}

// None of these node hashes mixes in the kind of node: a `Blur` and an `Opacity` with the same
// input and the same `Px60` value feed the same data. Telling them apart falls to the code that
// hashes the variant. A field added to a node has to be added to its hash as well, or nodes that
// differ only there will collide.
void FilterPrimitiveKey::Identity::hash(Hasher& h) const { hash_input(h, input); }
// The inputs are hashed in order, since swapping them makes a different blend.
void FilterPrimitiveKey::Blend::hash(Hasher& h) const {
  hash_input(h, input1);
  hash_input(h, input2);
  vx_hash(h, mode);
}
void FilterPrimitiveKey::Blur::hash(Hasher& h) const {
  hash_input(h, input);
  vx_hash(h, radius);
}
void FilterPrimitiveKey::Opacity::hash(Hasher& h) const {
  hash_input(h, input);
  vx_hash(h, opacity);
}
void FilterPrimitiveKey::ColorMatrix::hash(Hasher& h) const {
  hash_input(h, input);
  vx_hash(h, std::span<const api::Px60>(matrix));
}
void FilterPrimitiveKey::DropShadow::hash(Hasher& h) const {
  hash_input(h, input);
  vx_hash_all(h, color, blur_radius, offset);
}
void FilterPrimitiveKey::ComponentTransfer::hash(Hasher& h) const {
  hash_input(h, input);
  vx_hash(h, filter_datas);
}
void FilterPrimitiveKey::Offset::hash(Hasher& h) const {
  hash_input(h, input);
  vx_hash(h, offset);
}
void FilterPrimitiveKey::Composite::hash(Hasher& h) const {
  hash_input(h, input1);
  hash_input(h, input2);
  vx_hash(h, op);
}

// Converts one node of an SVG filter graph. A component-transfer node copies the whole
// `filter_datas` list, not just an entry of its own, so a change to one filter's data changes the
// key of each such node in the graph.
FilterPrimitiveKey FilterPrimitiveKey::from(const api::FilterPrimitive& primitive,
                                            const std::vector<SFilterData>& filter_datas) {
  using K = api::FilterPrimitiveKind;
  auto kind = std::visit(
      [&filter_datas](const auto& k) -> decltype(FilterPrimitiveKey::kind) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, K::Identity>)
          return Identity{k.input};
        else if constexpr (std::is_same_v<T, K::Blend>)
          return Blend{k.input1, k.input2, k.mode};
        else if constexpr (std::is_same_v<T, K::Flood>)
          return Flood{api::ColorU::from(k.color)};
        else if constexpr (std::is_same_v<T, K::Blur>)
          return Blur{k.input, api::px_to_px60(k.radius)};
        else if constexpr (std::is_same_v<T, K::Opacity>)
          return Opacity{k.input, api::px_to_px60(k.opacity)};
        else if constexpr (std::is_same_v<T, K::ColorMatrix>)
          return ColorMatrix{k.input, px60_array(k.matrix)};
        else if constexpr (std::is_same_v<T, K::DropShadow>)
          return DropShadow{k.input, api::ColorU::from(k.shadow.color),
                            api::px_to_px60(k.shadow.blur_radius), k.shadow.offset};
        else if constexpr (std::is_same_v<T, K::ComponentTransfer>)
          return ComponentTransfer{k.input, filter_datas};
        else if constexpr (std::is_same_v<T, K::Offset>)
          return Offset{k.input, k.offset};
        else if constexpr (std::is_same_v<T, K::Composite>)
          return Composite{k.input1, k.input2, CompositeOperatorKey::from(k.op)};
        else
          static_assert(sizeof(T) == 0, "every filter node is keyed");
      },
      primitive.kind.value);
  // The colour space applies to whichever kind was built, so it is stored once beside the variant.
  return {std::move(kind), primitive.color_space};
}

PictureCompositeKey PictureCompositeKey::from(const std::optional<PictureCompositeMode>& mode) {
  // A picture without a mode gets the default key, the same one that `Blit` and `TileCache` get
  // below.
  if (!mode) return {};
  using Mode = PictureCompositeMode;
  return std::visit(
      [](const auto& m) -> Key {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Mode::MixBlend>) {
          const auto v = static_cast<uint8_t>(m.mode);
          // The blend modes' tags must form an unbroken run in the order of the modes: mode 1
          // becomes tag 18 and mode 15 becomes tag 32. Mode 0 and values above 15 have no place in
          // that run and take the default key.
          if (v == 0 || v > 15) return {};
          return {static_cast<Tag>(17 + v), std::monostate{}};
        } else if constexpr (std::is_same_v<T, Mode::Filter>) {
          return from_filter(m.filter);
        } else if constexpr (std::is_same_v<T, Mode::ComponentTransferFilter>) {
          // The handle's uid stands in for the transfer data, so the data itself is not copied
          // into the key.
          return {Tag::ComponentTransfer, m.handle.uid};
        } else if constexpr (std::is_same_v<T, Mode::SvgFilter>) {
          // Nodes stay in list order because an input can name another node by its index;
          // reordering them would change what those inputs mean.
          std::vector<FilterPrimitiveKey> nodes;
          nodes.reserve(m.primitives.size());
          for (const api::FilterPrimitive& p : m.primitives)
            nodes.push_back(FilterPrimitiveKey::from(p, m.filter_datas));
          return {Tag::SvgFilter, std::move(nodes)};
        } else {
          // Names the modes allowed to share the default key, so that a newly added mode fails to
          // compile instead of silently joining them.
          static_assert(std::is_same_v<T, Mode::Blit> || std::is_same_v<T, Mode::TileCache>);
          return {};
        }
      },
      mode->value);
}

void PictureCompositeKey::hash(Hasher& h) const {
  // The tag has to be hashed as well as the payload: `Blur` and `Sepia` both hold a single `Px60`,
  // and tags with a `monostate` payload add nothing else to the hash.
  vx_hash(h, tag);
  std::visit(
      [&h](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::array<api::Px60, 20>>)
          vx_hash(h, std::span<const api::Px60>(d));
        else if constexpr (!std::is_same_v<T, std::monostate>)
          vx_hash(h, d);
      },
      data);
}

}  // namespace vexil
