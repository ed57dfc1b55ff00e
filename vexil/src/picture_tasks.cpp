#include "vexil/src/picture_tasks.h"

#include "base/fatal.h"
#include "vexil/src/texture_cache.h"

namespace vexil {

bool TextureCachePictureBackend::is_allocated(const TextureCacheHandle& handle) const {
  return texture_cache_.is_allocated(handle);
}

void TextureCachePictureBackend::request(const TextureCacheHandle& handle, GpuCache& gpu_cache) {
  texture_cache_.request(handle, gpu_cache);
}

void TextureCachePictureBackend::update_picture_cache(geom::DeviceIntSize tile_size,
                                                      TextureCacheHandle& handle,
                                                      GpuCache& gpu_cache) {
  texture_cache_.update_picture_cache(tile_size, handle, gpu_cache);
}

ResolvedSurfaceTexture::TextureCache TextureCachePictureBackend::resolve(
    const TextureCacheHandle& handle) const {
  const CacheItem item = texture_cache_.get(handle);
  return {item.texture_id, item.swizzle, item.texture_layer};
}

std::optional<OpenedPicture> take_context(PicturePrimitive&, PictureIndex, const geom::WorldRect&,
                                          SpatialNodeIndex, SpatialNodeIndex, SurfaceIndex,
                                          SubpixelMode, const PictureFrameContext&,
                                          PictureFrameState&, PrimitiveScratchBuffer&) {
  return std::nullopt;
}

void restore_context(PicturePrimitive&, SurfaceIndex, PrimitiveList, const PictureContext&,
                     PictureState, PictureFrameState&) {}

bool prepare_for_render(PicturePrimitive&, const ClipScrollTree&, GpuCache&, DataStores&) {
  return true;
}

void print_picture_cache(const TileCacheInstance&, PrintTreePrinter&) {}

}  // namespace vexil
