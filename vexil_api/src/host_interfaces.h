// The interfaces through which the engine reaches code it does not own: the host's notifier, the
// handlers of notification requests fired at fixed checkpoints of a transaction's life, the
// source of host-owned textures, and the hooks for blob (vector) images.
//
// Threads: `RenderNotifier` is called on the render backend's thread, `ExternalImageHandler` on
// the renderer's GL thread, a `CheckpointHandler` on whichever stage fires its request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/debug_form.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"
#include "vexil_api/src/units.h"

namespace vexil::api {

// An opaque value that a host sends with `ApiMsg::ExternalEvent` and gets back through its
// notifier; the engine never interprets it.
struct ExternalEvent {
  uint64_t raw = 0;

  bool operator==(const ExternalEvent&) const = default;
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "ExternalEvent").field(raw).finish(); }
};

// How an image item samples its image; defined with the display items.
enum class ImageRendering : uint8_t;

// Where a notification request fires, and who fires it.
enum class Checkpoint : uint32_t {
  AfterSceneBuild = 0,      // the scene-builder thread, once it has processed the transaction
  AfterFrameBuild = 1,      // the render backend, after building a frame for the transaction
  AfterTextureUpdates = 2,  // the renderer, once the frame's texture updates are applied
  AfterRender = 3,          // the renderer, after rendering the frame
  Dropped = 4,              // the request itself, destroyed without having fired
};

void debug_fmt(DebugOut& out, Checkpoint checkpoint);

class CheckpointHandler {
 public:
  virtual ~CheckpointHandler() = default;
  // Called exactly once per request, on the thread that fires it.
  virtual void on_checkpoint(Checkpoint when) = 0;
};

// Fires exactly once: by `notify`, or with `Dropped` when destroyed (or overwritten) unfired.
class NotificationRequest {
 public:
  NotificationRequest(std::unique_ptr<CheckpointHandler> handler, Checkpoint when)
      : handler_(std::move(handler)), when_(when) {}
  NotificationRequest(NotificationRequest&& other) noexcept = default;
  NotificationRequest& operator=(NotificationRequest&& other) noexcept;
  NotificationRequest(const NotificationRequest&) = delete;
  NotificationRequest& operator=(const NotificationRequest&) = delete;
  ~NotificationRequest();

  Checkpoint when() const { return when_; }
  // Whether the request has not fired yet.
  bool is_armed() const { return handler_ != nullptr; }

  // Takes the handler out, calls it with `when()` and destroys it; nothing once already fired.
  void notify();

 private:
  void fire(Checkpoint checkpoint);

  std::unique_ptr<CheckpointHandler> handler_;
  Checkpoint when_;
};

// The firing pass of a stage: every request whose checkpoint is `checkpoint` is removed and
// notified, in list order; the others stay, in order, to travel on to the next stage.
void fire_checkpoint(std::vector<NotificationRequest>& requests, Checkpoint checkpoint);

// The host's notifier. Its operations run on the render backend's thread while the host uses
// its own copy elsewhere, so implementations share their state thread-safely.
class RenderNotifier {
 public:
  virtual ~RenderNotifier() = default;

  // A new notifier that notifies the same host.
  virtual std::unique_ptr<RenderNotifier> clone() const = 0;
  // Results are queued for the renderer that make no new frame; the host should call update.
  virtual void wake_up() = 0;
  // A new frame of `document_id` was published to the renderer.
  virtual void new_frame_ready(DocumentId document_id, bool scrolled, bool composite_needed,
                               std::optional<uint64_t> render_time_ns) = 0;
  // An event sent with `ApiMsg::ExternalEvent` came back from the scene builder. By default it
  // is logged at debug level and otherwise ignored.
  virtual void external_event(const ExternalEvent& event);
  // The render backend's loop has ended.
  virtual void shut_down() {}
};

// What locking an external image gives the renderer. Tags follow the alternatives' order.
struct LockedImageSource {
  // The image's pixels, valid until the matching `unlock`.
  struct RawBytes {
    std::span<const uint8_t> bytes;
  };
  struct GlTexture {
    uint32_t texture;
  };
  // The host has no such image.
  struct Missing {};

  std::variant<RawBytes, GlTexture, Missing> value;

  void debug_fmt(DebugOut& out) const;
};

struct LockedImage {
  // The area of the texture to sample, in texels.
  TexelRect uv = TexelRect::new_(0, 0, 0, 0);
  LockedImageSource source;
};

// Host-owned images, called by the renderer on the thread that owns the GL context.
class ExternalImageHandler {
 public:
  virtual ~ExternalImageHandler() = default;
  // Once per external image that a frame draws, while the frame is prepared.
  virtual LockedImage lock(ExternalImageId id, uint8_t channel_index, ImageRendering rendering) = 0;
  // After the frame is drawn, for each image locked for it.
  virtual void unlock(ExternalImageId id, uint8_t channel_index) = 0;
};

// A platform font (the native variant of a font template); opaque to this layer.
struct NativeFontHandle;

// A font as the resource cache holds it: the font file's bytes (shared) and the face index in
// it, or a platform font.
struct FontTemplate {
  struct Raw {
    SharedBytes bytes;
    uint32_t index = 0;
  };
  struct Native {
    std::shared_ptr<const NativeFontHandle> font;
  };

  std::variant<Raw, Native> value;
};

// A copy of one font instance's data.
struct FontInstanceData {
  FontKey font_key;
  Px60 glyph_size = 0;
  FontInstanceOptions options;
  std::optional<uint32_t> platform_options;
  std::vector<FontVariation> variations;
};

// The serialised drawing commands of a blob image, shared between the updates that carry them.
using BlobImageData = SharedBytes;

// The pixels a blob rasteriser produced for one request.
struct RasterizedBlobImage {
  DeviceIntRect rasterized_rect;
  ImageBytes data;
};

struct RasterizedBlob {
  BlobImageRequest request;
  // Absent when the rasteriser could not produce the tile.
  std::optional<RasterizedBlobImage> image;
};

// Read-only font access for blob rasterisation; the resource cache implements it.
class BlobImageResources {
 public:
  virtual ~BlobImageResources() = default;
  // The key must name a font that was added.
  virtual FontTemplate get_font_data(FontKey key) const = 0;
  // Absent for a key that was never added.
  virtual std::optional<FontInstanceData> get_font_instance_data(FontInstanceKey key) const = 0;
};

// Turns blob requests into pixels. Made by the handler, then used on the scene-building side.
class BlobRasterizer {
 public:
  virtual ~BlobRasterizer() = default;
  virtual std::vector<RasterizedBlob> rasterize(std::span<const BlobImageParams> requests,
                                                bool low_priority) = 0;
};

// The host's blob-image handler, called by the resource cache in this slot order.
class BlobHandler {
 public:
  virtual ~BlobHandler() = default;
  virtual std::unique_ptr<BlobRasterizer> create_rasterizer() = 0;
  // Before the listed blob tiles are rasterised.
  virtual void prepare_resources(const BlobImageResources& resources,
                                 std::span<const BlobImageParams> requests) = 0;
  virtual void add(BlobImageKey key, BlobImageData data, DeviceIntRect visible_area,
                   std::optional<uint16_t> tile_size) = 0;
  virtual void update(BlobImageKey key, BlobImageData data, DeviceIntRect visible_area,
                      const DirtyRect& dirty_rect) = 0;
  virtual void delete_(BlobImageKey key) = 0;
  virtual void delete_font(FontKey key) = 0;
  virtual void delete_font_instance(FontInstanceKey key) = 0;
  virtual void clear_namespace(IdNamespace ns) = 0;
};

}  // namespace vexil::api
