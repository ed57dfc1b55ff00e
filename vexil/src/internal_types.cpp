/*
 * Collapses texture requests into pending entries, and converts, compares and prints picture
 * filters. Reallocations, resets and frees first look for an entry with the same id and change or
 * replace it; if there is none they append a new one. Frees also record cancelled creations in a
 * set that later calls check, so a request for a dead texture ends in fatal. The filter half works
 * by visiting the variant: an API operation becomes a Filter, which can then be tested for having
 * no effect or written to debug output.
 */
#include "vexil/src/internal_types.h"

#include "base/fatal.h"

#include <algorithm>
#include <type_traits>

namespace vexil {

// Scans linearly and returns null when the id has no entry. The pointer refers into the vector, so
// it must not be used after a push or erase.
TextureAllocation* TextureUpdateList::pending_entry(CacheTextureId id) {
  auto it = std::find_if(allocations.begin(), allocations.end(),
                         [&](const TextureAllocation& a) { return a.id == id; });
  return it == allocations.end() ? nullptr : &*it;
}

// Appends without looking up the id, so the id must be new to this list: with two entries, later
// calls would merge into the first only.
void TextureUpdateList::push_alloc(CacheTextureId id, const TextureAllocInfo& info) {
  allocations.push_back({id, TextureAllocationKind::Alloc, info});
}

// The kind is kept because it says what the renderer still has to do. An Alloc at 256x256 followed
// by a realloc to 512x512 stays one Alloc, now at 512x512, and a pending Reset still drops the
// contents.
void TextureUpdateList::push_realloc(CacheTextureId id, const TextureAllocInfo& info) {
  if (TextureAllocation* entry = pending_entry(id)) {
    if (entry->kind == TextureAllocationKind::Free) fatal("Reallocating freed texture");
    entry->info = info;
    return;
  }
  // A cancelled Alloc leaves no entry behind, so the lookup above cannot catch it; without this
  // check a Realloc would be queued for a texture the renderer never created.
  if (cancelled_allocs.contains(id)) fatal("Reallocating freed texture");
  allocations.push_back({id, TextureAllocationKind::Realloc, info});
}

void TextureUpdateList::push_reset(CacheTextureId id, const TextureAllocInfo& info) {
  if (TextureAllocation* entry = pending_entry(id)) {
    switch (entry->kind) {
      // There is no break here, so this case relies on fatal not returning.
      case TextureAllocationKind::Free: fatal("Resetting freed texture");
      case TextureAllocationKind::Realloc: entry->kind = TextureAllocationKind::Reset; break;
      // A texture that is still to be created has no contents to drop and must stay an Alloc, or
      // the renderer would never create it.
      case TextureAllocationKind::Alloc:
      case TextureAllocationKind::Reset: break;
    }
    entry->info = info;
    return;
  }
  if (cancelled_allocs.contains(id)) fatal("Resetting freed texture");
  allocations.push_back({id, TextureAllocationKind::Reset, info});
}

void TextureUpdateList::push_free(CacheTextureId id) {
  // Uploads are applied after the allocation entries, so any left here would target a texture
  // already deleted.
  updates.erase(id);

  auto it = std::find_if(allocations.begin(), allocations.end(),
                         [&](const TextureAllocation& a) { return a.id == id; });
  if (it != allocations.end()) {
    // Copied out first, because the erase below invalidates the iterator.
    TextureAllocationKind kind = it->kind;
    allocations.erase(it);
    switch (kind) {
      case TextureAllocationKind::Alloc:
        // The renderer never hears of this texture.
        cancelled_allocs.insert(id);
        return;
      case TextureAllocationKind::Free: fatal("Double free");
      // The renderer already holds this texture, so the free must still reach it: the old entry is
      // gone and a Free is appended at the end of the list. Realloc then free thus leaves a single
      // Free.
      case TextureAllocationKind::Realloc:
      case TextureAllocationKind::Reset: break;
    }
  } else if (cancelled_allocs.contains(id)) {
    fatal("Double free");
  }
  allocations.push_back({id, TextureAllocationKind::Free, {}});
}

// The first upload for an id creates its list. Neither the allocations nor the cancelled set is
// consulted, so the caller must not queue uploads after freeing the texture.
void TextureUpdateList::push_update(CacheTextureId id, TextureCacheUpdate update) {
  updates[id].push_back(std::move(update));
}

void TextureUpdateList::push_debug_clear(CacheTextureId id, geom::DeviceIntPoint origin,
                                         int32_t width, int32_t height, int32_t layer_index) {
  push_update(id, TextureCacheUpdate{
                      .source = UploadSource{UploadSource::DebugClear{}},
                      .rect = geom::DeviceIntRect{origin, {width, height}},
                      .stride = std::nullopt,
                      .offset = 0,
                      .layer_index = layer_index,
                      .format_override = std::nullopt,
                  });
}

Filter::ColorMatrix::ColorMatrix(const std::array<float, 20>& values)
    : matrix(std::make_unique<std::array<float, 20>>(values)) {}

Filter::ColorMatrix::ColorMatrix(const ColorMatrix& other)
    : matrix(other.matrix ? std::make_unique<std::array<float, 20>>(*other.matrix) : nullptr) {}

// The new block is built before the old one is released, so a throwing allocation leaves this
// matrix unchanged. The self test only saves a needless copy.
Filter::ColorMatrix& Filter::ColorMatrix::operator=(const ColorMatrix& other) {
  if (this != &other) {
    matrix = other.matrix ? std::make_unique<std::array<float, 20>>(*other.matrix) : nullptr;
  }
  return *this;
}

// Compares the floats rather than the pointers, so separate copies are equal. Two empty matrices
// are equal, and an empty one never equals a filled one.
bool Filter::ColorMatrix::operator==(const ColorMatrix& other) const {
  if (!matrix || !other.matrix) return !matrix && !other.matrix;
  return *matrix == *other.matrix;
}

// The tested types are the API's, while the unqualified names being built are Filter's own. A
// single API shadow becomes a one-element list, and Opacity takes the operation's opacity as its
// initial value beside the binding.
Filter Filter::from(const api::FilterOp& op) {
  using Op = api::FilterOp;
  return std::visit(
      [](const auto& v) -> Filter {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Op::Identity>)
          return {Identity{}};
        else if constexpr (std::is_same_v<T, Op::Blur>)
          return {Blur{v.radius}};
        else if constexpr (std::is_same_v<T, Op::Brightness>)
          return {Brightness{v.amount}};
        else if constexpr (std::is_same_v<T, Op::Contrast>)
          return {Contrast{v.amount}};
        else if constexpr (std::is_same_v<T, Op::Grayscale>)
          return {Grayscale{v.amount}};
        else if constexpr (std::is_same_v<T, Op::HueRotate>)
          return {HueRotate{v.angle}};
        else if constexpr (std::is_same_v<T, Op::Invert>)
          return {Invert{v.amount}};
        else if constexpr (std::is_same_v<T, Op::Opacity>)
          return {Opacity{v.binding, v.opacity}};
        else if constexpr (std::is_same_v<T, Op::Saturate>)
          return {Saturate{v.amount}};
        else if constexpr (std::is_same_v<T, Op::Sepia>)
          return {Sepia{v.amount}};
        else if constexpr (std::is_same_v<T, Op::DropShadow>)
          return {DropShadows{{v.shadow}}};
        else if constexpr (std::is_same_v<T, Op::ColorMatrix>)
          return {ColorMatrix{v.matrix}};
        else if constexpr (std::is_same_v<T, Op::SrgbToLinear>)
          return {SrgbToLinear{}};
        else if constexpr (std::is_same_v<T, Op::LinearToSrgb>)
          return {LinearToSrgb{}};
        else if constexpr (std::is_same_v<T, Op::ComponentTransfer>)
          return {ComponentTransfer{}};
        else {
          // Makes an operation added without its own branch a compile error instead of a Flood.
          static_assert(std::is_same_v<T, Op::Flood>);
          return {Flood{v.color}};
        }
      },
      op.value);
}

namespace {

// Four identity columns, then a zero offset.
constexpr std::array<float, 20> kIdentityColorMatrix = {
    1, 0, 0, 0,  //
    0, 1, 0, 0,  //
    0, 0, 1, 0,  //
    0, 0, 0, 1,  //
    0, 0, 0, 0,
};

}  // namespace

// Opacity is judged by its current value, not its binding, so the answer can change once the
// binding is resolved again; 1.0 and above count as opaque.
bool Filter::is_noop() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Blur>)
          return v.radius == 0.0f;
        else if constexpr (std::is_same_v<T, Brightness> || std::is_same_v<T, Contrast> ||
                           std::is_same_v<T, Saturate>)
          return v.amount == 1.0f;
        else if constexpr (std::is_same_v<T, Grayscale> || std::is_same_v<T, Invert> ||
                           std::is_same_v<T, Sepia>)
          return v.amount == 0.0f;
        else if constexpr (std::is_same_v<T, HueRotate>)
          return v.angle == 0.0f;
        else if constexpr (std::is_same_v<T, Opacity>)
          return v.value >= 1.0f;
        else if constexpr (std::is_same_v<T, DropShadows>) {
          // Colours do not matter: a shadow exactly under its source with no blur is hidden.
          return std::all_of(v.shadows.begin(), v.shadows.end(), [](const api::Shadow& s) {
            // One visible shadow is enough to need drawing: offsets (0, 0) and (2, 0) without blur
            // give false. An empty list gives true.
            return s.offset.x == 0.0f && s.offset.y == 0.0f && s.blur_radius == 0.0f;
          });
        } else if constexpr (std::is_same_v<T, ColorMatrix>) {
          // An empty matrix is not treated as identity, and the null test guards the dereference.
          return v.matrix && *v.matrix == kIdentityColorMatrix;
        } else {
          // Identity, the colour-space conversions, component transfer and flood always draw.
          return false;
        }
      },
      value);
}

void Filter::debug_fmt(DebugOut& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Identity>)
          out.write("Identity");
        else if constexpr (std::is_same_v<T, Blur>)
          DebugTuple(out, "Blur").field(v.radius).finish();
        else if constexpr (std::is_same_v<T, Brightness>)
          DebugTuple(out, "Brightness").field(v.amount).finish();
        else if constexpr (std::is_same_v<T, Contrast>)
          DebugTuple(out, "Contrast").field(v.amount).finish();
        else if constexpr (std::is_same_v<T, Grayscale>)
          DebugTuple(out, "Grayscale").field(v.amount).finish();
        else if constexpr (std::is_same_v<T, HueRotate>)
          DebugTuple(out, "HueRotate").field(v.angle).finish();
        else if constexpr (std::is_same_v<T, Invert>)
          DebugTuple(out, "Invert").field(v.amount).finish();
        else if constexpr (std::is_same_v<T, Opacity>)
          DebugTuple(out, "Opacity").field(v.binding).field(v.value).finish();
        else if constexpr (std::is_same_v<T, Saturate>)
          DebugTuple(out, "Saturate").field(v.amount).finish();
        else if constexpr (std::is_same_v<T, Sepia>)
          DebugTuple(out, "Sepia").field(v.amount).finish();
        else if constexpr (std::is_same_v<T, DropShadows>) {
          DebugTuple(out, "DropShadows").field(v.shadows).finish();
        } else if constexpr (std::is_same_v<T, ColorMatrix>) {
          // A moved-from matrix has no values to print, so only the name is written.
          if (v.matrix)
            DebugTuple(out, "ColorMatrix").field(*v.matrix).finish();
          else
            out.write("ColorMatrix");
        } else if constexpr (std::is_same_v<T, SrgbToLinear>)
          out.write("SrgbToLinear");
        else if constexpr (std::is_same_v<T, LinearToSrgb>)
          out.write("LinearToSrgb");
        else if constexpr (std::is_same_v<T, ComponentTransfer>)
          out.write("ComponentTransfer");
        else {
          static_assert(std::is_same_v<T, Flood>);
          DebugTuple(out, "Flood").field(v.color).finish();
        }
      },
      value);
}

}  // namespace vexil
