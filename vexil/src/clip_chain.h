// The frame side of the clip store: what building a primitive's clip chain asks of the resource
// cache, and the clips of a clip mask as the mask task needs them. The store's frame-side
// operations (`ClipStore::set_active_clips`, `set_active_clips_from_clip_chain` and
// `build_clip_chain_instance`, declared with the store in clip.h) are defined in clip_chain.cpp.
//
// Per primitive, the visibility pass runs: `ClipChainStack::push_clip`, then
// `ClipStore::set_active_clips` with the stack's current clips, then
// `ClipStore::build_clip_chain_instance`, then `ClipChainStack::pop_clip`. Preparation rebuilds a
// segment's chain with `set_active_clips_from_clip_chain` and `build_clip_chain_instance`
// (without requesting resources).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geom/units.h"
#include "vexil/src/clip.h"
#include "vexil/src/clip_node.h"
#include "vexil/src/prim_store/prim_key.h"
#include "vexil/src/render_task.h"
#include "vexil_api/src/image.h"

namespace vexil {

// What a clip chain needs to know of a mask image's template.
struct ClipMaskImage {
  // The side of the image's tiles, when it is stored tiled.
  std::optional<uint16_t> tile_size;
  // The part of the image that holds pixels, in image pixels.
  geom::DeviceIntRect valid_rect;
};

// The resource cache as clip-chain building uses it; frame building supplies it.
class ClipImageResources {
 public:
  virtual ~ClipImageResources() = default;

  // The template of a mask image; none when the key was never added (or was deleted).
  virtual std::optional<ClipMaskImage> image_template(const api::ImageKey& key) const = 0;
  // Asks for the image, or one tile of it, to be ready for this frame's masks.
  virtual void request_image(const ImageRequest& request) = 0;
};

// Replaces `clips` with the clips of `range` (entries of the store's frame) as a clip mask needs
// them, in range order. Box-shadow clips point at their clip node's source, which the mask
// updates. Fatal for a range outside the frame's entries, and for an empty data-store slot ("Bad
// datastore lookup").
void resolve_mask_clips(const ClipStore& clip_store, ClipNodeRange range,
                        ClipDataStore& clip_data_store, std::vector<MaskClip>& clips);

}  // namespace vexil
