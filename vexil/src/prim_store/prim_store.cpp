/*
 * Spares an opacity-filter picture its composite mode by handing the opacity to the single
 * rectangle or image inside it. A read-only search descends through lone child pictures to the one
 * holding that primitive; the filter's binding then joins the primitive's entry in
 * `opacity_bindings`. A picture without such a target stays unchanged.
 */
#include "vexil/src/prim_store/prim_store.h"

namespace vexil {

std::optional<PictureIndex> PrimitiveStore::get_opacity_collapse_prim(PictureIndex pic) const {
  const PicturePrimitive& picture = this->picture(pic);
  const std::vector<PrimitiveCluster>& clusters = picture.prim_list.clusters;
  // The caller relies on this check when it takes element 0 of both lists in the returned picture.
  if (clusters.size() != 1 || clusters[0].prim_instances.size() != 1) return std::nullopt;
  const PrimitiveInstance& instance = clusters[0].prim_instances[0];
  switch (instance.kind.tag()) {
    case PrimitiveKind::Tag::Rectangle:
    case PrimitiveKind::Tag::Image: return pic;
    case PrimitiveKind::Tag::Picture: {
      const PictureIndex child = instance.kind.get<PrimitiveKind::Picture>()->pic_index;
      // A child's own mode ends the search; once that child has been collapsed, its parent can
      // reach through it.
      if (this->picture(child).composite_mode_request) return std::nullopt;
      return get_opacity_collapse_prim(child);
    }
    default: return std::nullopt;
  }
}

void PrimitiveStore::optimize_picture_if_possible(PictureIndex pic) {
  const std::optional<PictureCompositeMode>& mode = picture(pic).composite_mode_request;
  if (!mode) return;
  const auto* filter = std::get_if<PictureCompositeMode::Filter>(&mode->value);
  if (!filter) return;
  const auto* opacity = std::get_if<Filter::Opacity>(&filter->filter.value);
  if (!opacity) return;
  const api::PropertyBinding<float> binding = opacity->binding;

  const std::optional<PictureIndex> target = get_opacity_collapse_prim(pic);
  if (!target) return;
  PrimitiveInstance& instance = picture(*target).prim_list.clusters[0].prim_instances[0];
  OpacityBindingIndex* index = nullptr;
  if (auto* rect = std::get_if<PrimitiveKind::Rectangle>(&instance.kind.value)) {
    index = &rect->opacity_binding_index;
  } else if (auto* image = std::get_if<PrimitiveKind::Image>(&instance.kind.value)) {
    const uint32_t i = image->image_instance_index.value;
    if (i >= images.size()) fatal_index_out_of_bounds(images.size(), i);
    index = &images[i].opacity_binding_index;
  } else {
    fatal("internal error: entered unreachable code");
  }
  // The first opacity creates the entry and later ones append to it: nested 0.5 and 0.5 become two
  // bindings under one index.
  if (index->is_none()) {
    *index = OpacityBindingIndex{static_cast<uint32_t>(opacity_bindings.size())};
    opacity_bindings.emplace_back();
  }
  if (index->value >= opacity_bindings.size()) {
    fatal_index_out_of_bounds(opacity_bindings.size(), index->value);
  }
  opacity_bindings[index->value].bindings.push_back(binding);
  // Left set, the mode would apply the same opacity a second time.
  picture(pic).composite_mode_request.reset();
}

}  // namespace vexil
