// Shadows in scene building: an open shadow queues the shadowable primitives after it; popping
// the shadows draws each one as a blurred picture of moved, recoloured copies of those primitives,
// then the primitives themselves above them.
#include <utility>
#include <variant>

#include "base/log.h"
#include "vexil/src/scene_building.h"

namespace vexil {

namespace {

constexpr const char* kTarget = "vexil::scene_building";
constexpr api::PrimitiveFlags kDefaultPrimFlags{};
constexpr float kMaxShadowStdDeviation = 300.0f;

// The copy of a primitive drawn in a shadow of colour `color` and blur radius `blur`; none for a
// kind that a shadow does not copy.
std::optional<Image> shadow_copy(const Image& prim, api::ColorU color, float) {
  Image copy = prim;
  copy.color = color;
  return copy;
}
std::optional<LineDecoration> shadow_copy(const LineDecoration& prim, api::ColorU color, float) {
  LineDecoration copy = prim;
  copy.color = color;
  return copy;
}
std::optional<NormalBorderPrim> shadow_copy(const NormalBorderPrim& prim, api::ColorU color,
                                            float) {
  NormalBorderPrim copy = prim;
  for (BorderSideAu* side :
       {&copy.border.left, &copy.border.right, &copy.border.top, &copy.border.bottom})
    side->color = color;
  return copy;
}
std::optional<SolidPrimitive> shadow_copy(const SolidPrimitive& prim, api::ColorU color, float) {
  // A clear rectangle punches through whatever is under it; its shadow would be another hole.
  if (std::holds_alternative<SolidPrimitive::Clear>(prim.value)) return std::nullopt;
  return SolidPrimitive::rectangle(color);
}
std::optional<TextRun> shadow_copy(const TextRun& prim, api::ColorU color, float blur) {
  TextRun copy = prim;  // shares the glyph list
  copy.font.color = color;
  // Subpixel glyphs cannot be blurred as one coverage mask.
  if (blur > 0)
    copy.font.render_mode = api::limit_by(copy.font.render_mode, api::FontRenderMode::Alpha);
  copy.shadow = true;
  return copy;
}

}  // namespace

void SceneBuilder::build_push_shadow(const api::DisplayItem::PushShadow& item,
                                     bool apply_pipeline_clip) {
  const api::SpaceAndClip& space = item.space_and_clip;
  const std::optional<SpatialNodeIndex> spatial_node_index =
      id_to_index_mapper.get_spatial_node_index(space.spatial_id);
  if (!spatial_node_index) {
    VX_WARN(kTarget,
            "PushShadow names {}, which the display list has not defined; the item is "
            "skipped",
            debug_string(space.spatial_id));
    return;
  }
  ClipChainId clip_chain_id = ClipChainId::INVALID;
  if (!apply_pipeline_clip && space.clip_id.is_root()) {
    clip_chain_id = ClipChainId::NONE;
  } else if (space.clip_id.is_valid()) {
    const NodeIdToIndexMapper::ClipChainEntry* entry =
        id_to_index_mapper.get_clip_chain(space.clip_id);
    if (!entry) {
      VX_WARN(kTarget,
              "PushShadow names {}, which the display list has not defined; the item is "
              "skipped",
              debug_string(space.clip_id));
      return;
    }
    clip_chain_id = entry->id;
  }
  pending_shadow_items.push_back(
      QueuedShadow{item.shadow, *spatial_node_index, clip_chain_id, item.inflate_picture});
}

void SceneBuilder::pop_all_shadows() {
  if (pending_shadow_items.empty()) return;  // nothing to close
  std::deque<ShadowQueueEntry> items = std::exchange(pending_shadow_items, {});
  while (!items.empty()) {
    ShadowQueueEntry entry = std::move(items.front());
    items.pop_front();
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, QueuedShadow>) {
            draw_shadow(e, items);
          } else {
            draw_queued_primitive(std::move(e));
          }
        },
        entry);
  }
  // The emptied queue keeps its storage for the next shadows.
  pending_shadow_items = std::move(items);
}

void SceneBuilder::draw_shadow(const QueuedShadow& queued,
                               const std::deque<ShadowQueueEntry>& rest) {
  const api::Shadow& shadow = queued.shadow;
  const bool passthrough = shadow.blur_radius == 0.0f;
  const api::RasterSpace raster_space = passthrough
                                            ? current_stacking_context().requested_raster_space
                                            : api::RasterSpace::local(1.0f);
  const api::ColorU color = api::ColorU::from(shadow.color);

  // Copies of the primitives after this shadow; later shadows are passed over.
  PrimitiveList prim_list;
  for (const ShadowQueueEntry& entry : rest) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (!std::is_same_v<E, QueuedShadow>) {
            auto copy = shadow_copy(e.prim, color, shadow.blur_radius);
            if (!copy) return;
            const geom::LayoutRect rect =
                snap_rect(e.info.rect.translate(shadow.offset), e.spatial_node_index);
            const geom::LayoutRect clip_rect =
                snap_rect(e.info.clip_rect.translate(shadow.offset), e.spatial_node_index);
            PrimitiveKind kind = intern_primitive(PrimKeyCommonData{e.info.flags, rect.size},
                                                  std::move(*copy), e.spatial_node_index);
            PrimitiveInstance instance{std::move(kind), rect.origin, clip_rect,
                                       PrimitiveVisibilityIndex::none(),
                                       build_clip_chain({}, e.clip_chain_id)};
            prim_list.push(std::move(instance), rect.size, e.spatial_node_index, e.info.flags);
          }
        },
        entry);
  }
  if (prim_list.is_empty()) return;

  // Half the blur radius, at most 300; a NaN radius blurs the most and a negative one not at all.
  const float half = shadow.blur_radius * 0.5f;
  float std_deviation = half <= kMaxShadowStdDeviation ? half : kMaxShadowStdDeviation;
  if (std_deviation < 0.0f) std_deviation = 0.0f;
  const PictureCompositeMode mode{
      PictureCompositeMode::Filter{Filter{Filter::Blur{std_deviation}}}};
  const PictureIndex pic_index = prim_store.add_picture(PicturePrimitive::new_image(
      mode, PictureContext3D::out(), std::nullopt, passthrough, kDefaultPrimFlags, raster_space,
      std::move(prim_list), queued.spatial_node_index, nullptr,
      PictureSettings{queued.should_inflate}));
  PrimitiveInstance instance =
      create_prim_instance(pic_index, PictureCompositeKey::from(mode), kDefaultPrimFlags,
                           queued.clip_chain_id, interners);
  current_stacking_context().prim_list.push(std::move(instance), geom::LayoutSize{0, 0},
                                            queued.spatial_node_index, kDefaultPrimFlags);
}

template <typename PrimData>
void SceneBuilder::draw_queued_primitive(QueuedPrimitive<PrimData> queued) {
  if (!is_primitive_visible(queued.prim)) return;
  // The queued chain as it was resolved; the primitive's clip items were not kept.
  add_nonshadowable_primitive(queued.spatial_node_index, queued.clip_chain_id, queued.info, {},
                              std::move(queued.prim));
}

void SceneBuilder::close_shadows_left_open() {
  if (pending_shadow_items.empty()) return;
  VX_WARN(kTarget, "Found unpopped shadows when popping stacking context!");
  pop_all_shadows();
}

}  // namespace vexil
