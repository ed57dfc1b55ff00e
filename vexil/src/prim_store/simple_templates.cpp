/*
 * Turns the interning keys of rectangles, clears and line decorations into templates and writes
 * their GPU blocks. The `from` functions convert the key's colour to floats once; each `update`
 * then asks the GPU cache for a request and pushes blocks only when it gets one.
 */
#include "vexil/src/prim_store/simple_templates.h"

namespace vexil {

namespace {

api::ColorF premultiplied(const api::ColorF& c) {
  const api::PremultipliedColorF p = c.premultiplied();
  return {p.r, p.g, p.b, p.a};
}

}  // namespace

PrimitiveTemplate PrimitiveTemplate::from(const PrimitiveKey& key) {
  PrimitiveTemplate t;
  t.common = PrimTemplateCommonData::with_key_common(key.common);
  if (const auto* rect = std::get_if<SolidPrimitive::Rectangle>(&key.kind.value)) {
    t.kind.value = PrimitiveTemplateKind::Rectangle{api::ColorF::from(rect->color)};
  } else {
    t.kind.value = PrimitiveTemplateKind::Clear{};
  }
  return t;
}

GpuBlockData PrimitiveTemplate::gpu_block() const {
  if (const auto* rect = std::get_if<PrimitiveTemplateKind::Rectangle>(&kind.value)) {
    return GpuBlockData::from(premultiplied(rect->color));
  }
  return GpuBlockData::from(std::array<float, 4>{0, 0, 0, 1});
}

void PrimitiveTemplate::update(GpuCache& gpu_cache) {
  const auto* rect = std::get_if<PrimitiveTemplateKind::Rectangle>(&kind.value);
  // No request means that the cache still holds the block, so the push is skipped; the opacity
  // below is set on each call either way.
  if (std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle)) {
    request->push(gpu_block());
  }
  common.opacity =
      rect ? PrimitiveOpacity::from_alpha(rect->color.a) : PrimitiveOpacity::translucent();
}

void LineDecorationData::update(PrimTemplateCommonData& common, GpuCache& gpu_cache) const {
  std::optional<GpuDataRequest> request = gpu_cache.request(common.gpu_cache_handle);
  if (!request) return;
  request->push(premultiplied(color));
  // A solid line ends up with one block and a patterned line with three, so whoever reads the data
  // must know which of the two it has.
  if (cache_key) {
    request->push(std::array<float, 4>{1, 1, 1, 1});
    request->push(std::array<float, 4>{api::px60_to_px(cache_key->size.width),
                                       api::px60_to_px(cache_key->size.height), 0, 0});
  }
}

LineDecorationTemplate LineDecorationTemplate::from(const LineDecorationKey& key) {
  return {{PrimTemplateCommonData::with_key_common(key.common),
           LineDecorationData{key.kind.cache_key, api::ColorF::from(key.kind.color)}}};
}

}  // namespace vexil
