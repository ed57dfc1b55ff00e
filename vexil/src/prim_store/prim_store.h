// The pictures and per-instance primitive data of one scene: scene building appends to it, and
// every frame pass walks it. Interned per-kind data lives in the data stores; this store keeps
// what each instance owns by itself.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "geom/units.h"
#include "vexil/src/glyph_rasterizer/font_instance.h"
#include "vexil/src/intern.h"
#include "vexil/src/picture.h"
#include "vexil/src/picture_index.h"
#include "vexil/src/prim_store/primitive_instance.h"
#include "vexil_api/src/display_item.h"

namespace vexil {

// One text-run instance's own state.
struct TextRunPrimitive {
  // The font the glyphs are rasterised with: the key's font until the frame picks a device size.
  FontInstance used_font;
  StorageRange glyph_keys_range;  // into the scratch buffer's glyph keys
  geom::LayoutVector reference_frame_relative_offset;
  geom::LayoutVector snapped_reference_frame_relative_offset;
  api::RasterSpace raster_space = api::RasterSpace::screen();
  bool shadow = false;
};

// One linear-gradient instance's own state.
struct LinearGradientInstance {
  // The cached rendering of the gradient, when it is drawn from the render-task cache.
  std::optional<RenderTaskCacheEntryHandle> cached_gradient;
  StorageRange visible_tiles_range;  // into the scratch buffer's gradient tiles
};

// One visible tile of a tiled image, or one repetition of a spaced image that is not tiled.
struct VisibleImageTile {
  // None: the whole image, drawn once over `local_rect`.
  std::optional<api::TileOffset> tile_offset;
  uint8_t edge_flags = 0;
  geom::LayoutRect local_rect;
  geom::LayoutRect local_clip_rect;
};

// One image instance's own state.
struct ImageInstanceState {
  OpacityBindingIndex opacity_binding_index = OpacityBindingIndex::none();
  SegmentSetIndex segment_set_index = SegmentSetIndex::INVALID();
  // The clip of a tiled image, tightened to what is visible.
  geom::LayoutRect tight_local_clip_rect;
  std::vector<VisibleImageTile> visible_tiles;
};

// Animatable opacities that multiply into one value.
struct OpacityBinding {
  std::vector<api::PropertyBinding<float>> bindings;
  float current = 1.0f;
};

// The lengths of a previous store's lists, as capacities for the next one.
struct PrimitiveStoreStats {
  size_t picture_count = 0;
  size_t text_run_count = 0;
  size_t opacity_binding_count = 0;
  size_t image_count = 0;
  size_t linear_gradient_count = 0;
};

struct PrimitiveStore {
  std::vector<PicturePrimitive> pictures;
  std::vector<TextRunPrimitive> text_runs;
  std::vector<LinearGradientInstance> linear_gradients;
  std::vector<ImageInstanceState> images;
  std::vector<OpacityBinding> opacity_bindings;

  PrimitiveStore() = default;
  // Empty lists reserved to the given lengths.
  explicit PrimitiveStore(const PrimitiveStoreStats& stats) {
    pictures.reserve(stats.picture_count);
    text_runs.reserve(stats.text_run_count);
    opacity_bindings.reserve(stats.opacity_binding_count);
    images.reserve(stats.image_count);
    linear_gradients.reserve(stats.linear_gradient_count);
  }

  PrimitiveStoreStats get_stats() const {
    return {pictures.size(), text_runs.size(), opacity_bindings.size(), images.size(),
            linear_gradients.size()};
  }

  PictureIndex add_picture(PicturePrimitive picture) {
    pictures.push_back(std::move(picture));
    return PictureIndex{pictures.size() - 1};
  }
  // Fatal for an index outside the list.
  PicturePrimitive& picture(PictureIndex index) {
    if (index.value >= pictures.size()) fatal_index_out_of_bounds(pictures.size(), index.value);
    return pictures[index.value];
  }
  const PicturePrimitive& picture(PictureIndex index) const {
    if (index.value >= pictures.size()) fatal_index_out_of_bounds(pictures.size(), index.value);
    return pictures[index.value];
  }

  // The picture whose single rectangle or image could carry `pic`'s opacity itself: `pic` when
  // it holds exactly one such primitive, or the answer for a lone child picture without a
  // composite mode.
  std::optional<PictureIndex> get_opacity_collapse_prim(PictureIndex pic) const;
  // Moves the opacity of an opacity-filter picture into the primitive it collapses to, when
  // there is one, leaving the picture without a composite mode.
  void optimize_picture_if_possible(PictureIndex pic);
};

}  // namespace vexil
