// The templates of the simplest primitive kinds: rectangles and clears ("Interned primitives") and
// line decorations ("Interned line decorations"), made from their interning keys, with the GPU
// blocks they write on the first request of a frame that finds their data gone; and the templates
// of pictures and backdrops, which write none of their own.
#pragma once

#include <optional>
#include <variant>

#include "vexil/src/gpu_cache.h"
#include "vexil/src/prim_store/picture_key.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/prim_store/prim_template.h"
#include "vexil_api/src/color.h"

namespace vexil {

struct PrimitiveTemplateKind {
  struct Rectangle {
    api::ColorF color;
  };
  struct Clear {};

  std::variant<Rectangle, Clear> value;
};

struct PrimitiveTemplate : PrimTemplate<PrimitiveTemplateKind> {
  static PrimitiveTemplate from(const PrimitiveKey& key);

  // Writes one block when the cache has lost the data: the premultiplied colour of a rectangle,
  // (0, 0, 0, 1) for a clear. A rectangle with alpha at least 1 is opaque; a clear never is.
  void update(GpuCache& gpu_cache);
  // The block `update` writes, which also heads the GPU data of a rectangle's segments.
  GpuBlockData gpu_block() const;
};

// A line decoration's data: the key of its pattern in the render-task cache (none for a solid
// line, drawn directly) and its colour.
struct LineDecorationData {
  std::optional<LineDecorationCacheKey> cache_key;
  api::ColorF color;

  // Writes the premultiplied colour and, with a cache key, (1, 1, 1, 1) and the pattern's size in
  // layout pixels, when the cache has lost the data.
  void update(PrimTemplateCommonData& common, GpuCache& gpu_cache) const;
};

struct LineDecorationTemplate : PrimTemplate<LineDecorationData> {
  static LineDecorationTemplate from(const LineDecorationKey& key);

  void update(GpuCache& gpu_cache) { kind.update(common, gpu_cache); }
};

// A picture's template ("Interned pictures"): the common part only; what the picture draws and
// how it composites lives in the picture itself.
struct PictureTemplate {
  PrimTemplateCommonData common;

  static PictureTemplate from(const PictureKey& key) {
    return {PrimTemplateCommonData::with_key_common(key.common)};
  }
};

// A backdrop's template ("Interned backdrops"): the common part, whose size the picture update
// pass refits each frame to where the backdrop lands, and the picture it reads with its place.
struct BackdropTemplate {
  PrimTemplateCommonData common;
  Backdrop kind;

  static BackdropTemplate from(const BackdropKey& key) {
    return {PrimTemplateCommonData::with_key_common(key.common), key.kind};
  }
};

}  // namespace vexil
