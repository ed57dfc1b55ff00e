#include "vexil/src/intern_set.h"

#include <type_traits>
#include <variant>

namespace vexil {

namespace {

// Heap bytes owned by one key, beyond the key's own storage. Every block is measured from its
// start; a block at a non-heap address counts 0.

// Kinds whose keys own no heap blocks.
template <typename Key>
size_t plain_key_heap_size_of(const Key&, const MallocSizeOfOps&) {
  static_assert(std::is_trivially_copyable_v<Key>, "a key that owns heap blocks needs its walk");
  return 0;
}

size_t filter_data_heap_size_of(const SFilterData& data, const MallocSizeOfOps& ops) {
  size_t n = 0;
  for (const SFilterDataComponent* func :
       {&data.r_func, &data.g_func, &data.b_func, &data.a_func}) {
    if (const auto* table = std::get_if<SFilterDataComponent::Table>(&func->value))
      n += ops.malloc_size_of(table->values.data());
    else if (const auto* discrete = std::get_if<SFilterDataComponent::Discrete>(&func->value))
      n += ops.malloc_size_of(discrete->values.data());
  }
  return n;
}

// The nine-patch descriptor lives inside the key, so only the stop list's buffer counts.
template <typename GradientKey>
size_t gradient_key_heap_size_of(const GradientKey& key, const MallocSizeOfOps& ops) {
  return ops.malloc_size_of(key.stops.data());
}

size_t picture_key_heap_size_of(const PictureKey& key, const MallocSizeOfOps& ops) {
  const PictureCompositeKey& mode = key.kind.composite_mode_key;
  switch (mode.tag) {
    case PictureCompositeKey::Tag::DropShadows: {
      const auto* shadows = std::get_if<std::vector<PictureCompositeKey::ShadowKey>>(&mode.data);
      return shadows ? ops.malloc_size_of(shadows->data()) : 0;
    }
    case PictureCompositeKey::Tag::SvgFilter: {
      const auto* primitives = std::get_if<std::vector<FilterPrimitiveKey>>(&mode.data);
      if (!primitives) return 0;
      size_t n = ops.malloc_size_of(primitives->data());
      for (const FilterPrimitiveKey& primitive : *primitives) {
        const auto* transfer = std::get_if<FilterPrimitiveKey::ComponentTransfer>(&primitive.kind);
        if (!transfer) continue;
        n += ops.malloc_size_of(transfer->filter_datas.data());
        for (const SFilterData& data : transfer->filter_datas)
          n += filter_data_heap_size_of(data, ops);
      }
      return n;
    }
    default: return 0;
  }
}

// The glyph list is shared with the run and its shadow copies; each key counts it in full. Its
// vector usually shares one block with the reference count, so the block is measured from the
// inside when the enclosing operation exists; without it only the glyph buffer is counted.
size_t text_run_key_heap_size_of(const TextRunKey& key, const MallocSizeOfOps& ops) {
  if (!key.glyphs) return 0;
  size_t n = ops.malloc_size_of(key.glyphs->data());
  if (ops.has_malloc_enclosing_size_of() && is_heap_address(key.glyphs.get()))
    n += ops.malloc_enclosing_size_of(key.glyphs.get());
  return n;
}

size_t key_heap_size_of(const ClipItemKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const PrimitiveKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const NormalBorderKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const ImageBorderKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const ImagePrimKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const YuvImageKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const LineDecorationKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const BackdropKey& key, const MallocSizeOfOps& ops) {
  return plain_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const LinearGradientKey& key, const MallocSizeOfOps& ops) {
  return gradient_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const RadialGradientKey& key, const MallocSizeOfOps& ops) {
  return gradient_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const PictureKey& key, const MallocSizeOfOps& ops) {
  return picture_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const TextRunKey& key, const MallocSizeOfOps& ops) {
  return text_run_key_heap_size_of(key, ops);
}
size_t key_heap_size_of(const SFilterDataKey& key, const MallocSizeOfOps& ops) {
  return filter_data_heap_size_of(key.data, ops);
}

template <typename Kind>
size_t interner_size_of(const Interner<Kind>& interner, const MallocSizeOfOps& ops) {
  return interner.size_of(ops, [](const typename Kind::Key& key, const MallocSizeOfOps& o) {
    return key_heap_size_of(key, o);
  });
}

}  // namespace

InternerSubReport InternerSet::size_of(const MallocSizeOfOps& ops) const {
  return InternerSubReport{
      interner_size_of(clip, ops),
      interner_size_of(prim, ops),
      interner_size_of(normal_border, ops),
      interner_size_of(image_border, ops),
      interner_size_of(image, ops),
      interner_size_of(yuv_image, ops),
      interner_size_of(line_decoration, ops),
      interner_size_of(linear_grad, ops),
      interner_size_of(radial_grad, ops),
      interner_size_of(picture, ops),
      interner_size_of(text_run, ops),
      interner_size_of(filter_data, ops),
      interner_size_of(backdrop, ops),
  };
}

}  // namespace vexil
