// Exports of the transactions: display lists, the root pipeline, frame requests, images, raw
// fonts, zoom and pan. Image data is checked against its descriptor here, before anything is
// taken, so that a bad descriptor never reaches the engine.
#include "capi/builder_handles.h"
#include "capi/value_handles.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hamper/array.h"

namespace vexil::capi {

using api::ColorF;
using api::DisplayListBuilder;
using api::ImageContent;
using api::ImageDescriptor;
using api::ImageKey;
using api::Transaction;

namespace {

void refuse(const char* function, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", function, reason.c_str());
  std::fflush(stderr);
}

// Why the data cannot be the pixels the descriptor describes; nothing when it can. Sizes and
// offsets are computed in 64 bits.
std::optional<std::string> image_problem(const ImageDescriptor& d, const ImageContent& data) {
  const int64_t width = d.size.width;
  const int64_t height = d.size.height;
  if (width <= 0 || height <= 0)
    return fmt::format("the size {}x{} is not positive", width, height);
  const int64_t bpp = api::bytes_per_pixel(d.format);
  if (bpp == 0) {
    return fmt::format("the format byte {} names no format", static_cast<unsigned>(d.format));
  }
  const api::ImageBytes* bytes = data.raw_bytes();
  if (bytes == nullptr) return std::nullopt;  // the host's own texture or buffer
  const int64_t row = width * bpp;
  const int64_t stride = d.stride ? int64_t{*d.stride} : row;
  if (stride < row) return fmt::format("the stride {} is below a row of {} bytes", stride, row);
  if (d.offset < 0) return fmt::format("the offset {} is negative", d.offset);
  // A row past 32 bits already spans too much; below that, (height - 1) x stride stays under 2^62
  // (a row past 32 bits with no stride would carry the product past 2^63).
  constexpr int64_t kMaxSpan = std::numeric_limits<int32_t>::max();
  if (row > kMaxSpan) {
    return fmt::format("the image spans more than {} bytes, more than 32-bit offsets reach",
                       kMaxSpan);
  }
  const int64_t needed = int64_t{d.offset} + (height - 1) * stride + row;
  if (needed > std::numeric_limits<int32_t>::max()) {
    return fmt::format("the image spans {} bytes, more than 32-bit offsets reach", needed);
  }
  const auto available = static_cast<int64_t>(bytes->size());
  if (available < needed) {
    return fmt::format("{} bytes do not cover offset {} + {} rows of stride {} + a row of {}",
                       available, d.offset, height - 1, stride, row);
  }
  return std::nullopt;
}

// Whether the dirty rectangle covers at least one pixel of the image, computed in 64 bits.
bool covers_a_pixel(const api::DeviceIntRect& dirty, api::DeviceIntSize size) {
  const int64_t x0 = dirty.origin.x, y0 = dirty.origin.y;
  const int64_t x1 = x0 + dirty.size.width, y1 = y0 + dirty.size.height;
  return std::max<int64_t>(x0, 0) < std::min<int64_t>(x1, size.width) &&
         std::max<int64_t>(y0, 0) < std::min<int64_t>(y1, size.height);
}

// The key and descriptor copied, the data checked against them and only then taken. Nothing
// after a misuse or a refusal; a refusal leaves the data in its handle.
struct ImageArgs {
  ImageKey key;
  ImageDescriptor descriptor;
  ImageContent data;
};

std::optional<ImageArgs> image_args(const char* function, VexilImageKey* key,
                                    VexilImageDescriptor* descriptor, VexilImageData* data,
                                    const std::optional<api::DeviceIntRect>& dirty = std::nullopt) {
  const std::optional<ImageKey> k = copy_of(key);
  if (!k) return std::nullopt;
  const std::optional<ImageDescriptor> d = copy_of(descriptor);
  if (!d) return std::nullopt;
  struct Checked {
    std::optional<std::string> problem;
  };
  const std::optional<Checked> checked =
      boxed(data).with([&](ImageContent& content) -> std::optional<Checked> {
        if (auto p = image_problem(*d, content)) return Checked{p};
        if (dirty && !covers_a_pixel(*dirty, d->size)) {
          return Checked{
              fmt::format("the dirty rect ({}, {}, {}, {}) covers no pixel of the {}x{} "
                          "image",
                          dirty->origin.x, dirty->origin.y, dirty->size.width, dirty->size.height,
                          d->size.width, d->size.height)};
        }
        return Checked{};
      });
  if (!checked) return std::nullopt;
  if (checked->problem) {
    refuse(function, fmt::format("image {} refused: {}", k->id, *checked->problem));
    return std::nullopt;
  }
  std::optional<ImageContent> taken = take(data);
  if (!taken) return std::nullopt;
  return ImageArgs{*k, *d, std::move(*taken)};
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

VexilTransaction* vexil_transaction_create(void) noexcept {
  return new_handle<VexilTransaction>(Transaction::new_());
}

void vexil_transaction_set_display_list(VexilTransaction* txn, VexilEpoch* epoch, float r, float g,
                                        float b, float a, float viewport_width,
                                        float viewport_height, VexilDisplayListBuilder* builder,
                                        uint8_t preserve_frame_state) noexcept {
  // Every handle is checked before the builder is taken, so that a misused transaction or epoch
  // never costs the host its list.
  boxed(txn).with([&](Transaction& t) {
    const std::optional<vexil::api::Epoch> e = copy_of(epoch);
    if (!e) return;
    std::optional<DisplayListBuilder> list = take(builder);
    if (!list) return;
    t.set_display_list(*e, ColorF{r, g, b, a},
                       vexil::api::LayoutSize{viewport_width, viewport_height},
                       std::move(*list).finalize(), preserve_frame_state != 0);
  });
}

void vexil_transaction_set_root_pipeline(VexilTransaction* txn,
                                         VexilPipelineId* pipeline) noexcept {
  boxed(txn).with([&](Transaction& t) {
    if (auto p = copy_of(pipeline)) t.set_root_pipeline(*p);
  });
}

void vexil_transaction_generate_frame(VexilTransaction* txn) noexcept {
  boxed(txn).with([](Transaction& t) { t.generate_frame(); });
}

void vexil_transaction_invalidate_rendered_frame(VexilTransaction* txn) noexcept {
  boxed(txn).with([](Transaction& t) { t.invalidate_rendered_frame(); });
}

void vexil_transaction_add_image(VexilTransaction* txn, VexilImageKey* key,
                                 VexilImageDescriptor* descriptor, VexilImageData* data,
                                 uint16_t tiling) noexcept {
  boxed(txn).with_not_null([&](Transaction& t) {
    std::optional<ImageArgs> args =
        image_args("vexil_transaction_add_image", key, descriptor, data);
    if (!args) return;
    t.add_image(args->key, args->descriptor, std::move(args->data),
                tiling == 0 ? std::nullopt : std::optional<uint16_t>(tiling));
  });
}

void vexil_transaction_update_image(VexilTransaction* txn, VexilImageKey* key,
                                    VexilImageDescriptor* descriptor, VexilImageData* data,
                                    int32_t x, int32_t y, int32_t width, int32_t height) noexcept {
  boxed(txn).with_not_null([&](Transaction& t) {
    const vexil::api::DeviceIntRect dirty{{x, y}, {width, height}};
    std::optional<ImageArgs> args =
        image_args("vexil_transaction_update_image", key, descriptor, data, dirty);
    if (!args) return;
    t.update_image(args->key, args->descriptor, std::move(args->data),
                   vexil::api::DirtyRect::partial(dirty));
  });
}

void vexil_transaction_delete_image(VexilTransaction* txn, VexilImageKey* key) noexcept {
  boxed(txn).with_not_null([&](Transaction& t) {
    if (auto k = copy_of(key)) t.delete_image(*k);
  });
}

void vexil_transaction_add_raw_font(VexilTransaction* txn, VexilFontKey* key, HamperArray** bytes,
                                    uint32_t index) noexcept {
  boxed(txn).with_not_null([&](Transaction& t) {
    const std::optional<vexil::api::FontKey> k = copy_of(key);
    if (!k) return;
    boxed(bytes).with_not_null([&](hamper::ByteArray& array) {
      const vexil::ByteBuf taken = hamper::to_vector(array);
      t.add_raw_font(*k, std::vector<uint8_t>(taken.data(), taken.data() + taken.size()), index);
    });
  });
}

void vexil_transaction_set_page_zoom(VexilTransaction* txn, float zoom) noexcept {
  boxed(txn).with_not_null(
      [&](Transaction& t) { t.set_page_zoom(vexil::api::ZoomFactor::new_(zoom)); });
}

void vexil_transaction_set_pinch_zoom(VexilTransaction* txn, float zoom) noexcept {
  boxed(txn).with_not_null(
      [&](Transaction& t) { t.set_pinch_zoom(vexil::api::ZoomFactor::new_(zoom)); });
}

void vexil_transaction_set_pan(VexilTransaction* txn, int32_t x, int32_t y) noexcept {
  boxed(txn).with_not_null([&](Transaction& t) { t.set_pan(vexil::api::DeviceIntPoint{x, y}); });
}

void vexil_transaction_drop(VexilTransaction* txn) noexcept { drop_handle(txn); }

}  // extern "C"
