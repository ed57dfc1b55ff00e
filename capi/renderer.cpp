// Exports of engine start-up and the renderer: vexil_init, update, sizes, pipeline information,
// the external-image handler and shutdown.
#include "capi/builder_handles.h"
#include "capi/engine_handles.h"
#include "capi/value_handles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/debug_form.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil::capi {

namespace {

// The OpenGL enumerant GL_VERSION, which vexil_init uses to ask the context for its version
// string.
constexpr uint32_t kGlVersion = 0x1F02;

// The line is passed as an argument, not as the format, so a percent sign in an engine error is
// printed as it is.
void print_error_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Sizes cross the interface as u32 and are signed 32-bit inside.
bool size_fits(const char* function, uint32_t width, uint32_t height) {
  // The limit is 2147483647. A larger u32 would turn negative in the casts to int32_t that the
  // callers make after this check.
  constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
  if (width <= kMax && height <= kMax) return true;
  std::fprintf(stderr, "%s: size %u x %u exceeds %u; nothing is done\n", function, width, height,
               kMax);
  std::fflush(stderr);
  return false;
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;
using vexil::PipelineInfo;
using vexil::Renderer;
using RendererBox = std::unique_ptr<Renderer>;

extern "C" {

// Makes an empty cell for vexil_init to fill. The host can thus hold a renderer handle before an
// engine exists, and vexil_renderer_is_ready answers false for it until then.
VexilRenderer* vexil_renderer_null(void) noexcept {
  return reinterpret_cast<VexilRenderer*>(hamper::ValueBox<RendererBox>::new_empty());
}

// Looks at the cell directly, because an empty one is a normal state here and simply means not
// ready.
bool vexil_renderer_is_ready(VexilRenderer* renderer) noexcept {
  auto cell = boxed(renderer).raw();
  return cell != nullptr && cell->value != nullptr;
}

// On success the renderer and the sender are placed in the two handles the host supplies. There is
// no return value, so the host learns of a failure from vexil_renderer_is_ready or standard error.
void vexil_init(VexilGl* gl, VexilNotifier* notifier, VexilRendererOptions* options, uint32_t width,
                uint32_t height, VexilRenderer* renderer, VexilRenderApiSender* sender) noexcept {
  boxed(gl).with_value([&](vexil::gl::SharedGl table) {
    const std::string version = table->get_string(kGlVersion);
    std::printf("OpenGL version %s\n", version.c_str());
    std::fflush(stdout);

    boxed(notifier).with_not_null([&](BoxedNotifier& host_notifier) {
      // The options and both out-handles are checked, in argument order, before anything is
      // consumed or created, so that a refusal changes nothing.
      auto options_cell = boxed(options);
      // Tells a null handle from one whose value is already gone, for example options consumed by
      // an earlier vexil_init, so the report names the right mistake.
      if (options_cell.raw() == nullptr || options_cell.raw()->value == nullptr) {
        hamper::report_misuse(options_cell.raw() == nullptr ? hamper::kNullHandleMessage
                                                            : hamper::kEmptyCellMessage);
        return;
      }
      auto renderer_cell = boxed(renderer);
      auto sender_cell = boxed(sender);
      if (renderer_cell.raw() == nullptr || sender_cell.raw() == nullptr) {
        hamper::report_misuse(hamper::kNullHandleMessage);
        return;
      }
      // Storing over a live renderer would lose it without the steps in vexil_renderer_deinit, so
      // a filled cell is refused.
      if (renderer_cell.raw()->value != nullptr) {
        print_error_line(
            "[vexil_init] The renderer handle already holds a renderer; free it with "
            "vexil_renderer_deinit first. Nothing was created.");
        return;
      }
      if (!size_fits("vexil_init", width, height)) return;

      // From here on the options are used up, even if creation fails; another attempt needs new
      // options. The notifier is only cloned, so its handle stays with the host.
      options_cell.with_value_consumed([&](vexil::RendererOptions opts) {
        auto created = Renderer::new_(
            std::move(table), host_notifier.notifier->clone(), std::move(opts), nullptr,
            geom::DeviceIntSize{static_cast<int32_t>(width), static_cast<int32_t>(height)},
            nullptr);
        if (created.is_err()) {
          print_error_line("[vexil_init] Failed to create Renderer: " +
                           vexil::debug_string(created.error()));
          return;
        }
        vexil::RendererCreated engine = std::move(created).value();
        // Both handles are set only after the error check, so a failed creation leaves them as
        // they were.
        renderer_cell.set(std::move(engine.renderer));
        sender_cell.set(std::move(engine.sender));
      });
    });
  });
}

void vexil_renderer_update(VexilRenderer* renderer) noexcept {
  boxed(renderer).with_not_null([](RendererBox& r) {
    // Textures replaced in the registry since the last frame go here at the latest, on the
    // thread that holds the context, even when no frame unlocks an external image.
    ExternalImages::delete_replaced_textures();
    r->update();
  });
}

void vexil_renderer_get_device_size(VexilRenderer* renderer, VexilDeviceSize** size) noexcept {
  boxed(renderer).with_not_null([&](RendererBox& r) {
    boxed(size).with_not_null([&](::VexilDeviceSize& out) {
      // Before there is a device size, the host gets 0 x 0 instead of an unchanged output.
      const auto device_size = r->device_size.value_or(geom::DeviceIntSize{0, 0});
      out = ::VexilDeviceSize{device_size.width, device_size.height};
    });
  });
}

void vexil_renderer_render(VexilRenderer* renderer, uint32_t width, uint32_t height) noexcept {
  boxed(renderer).with_not_null([&](RendererBox& r) {
    // Must come before the casts below, which need both numbers to fit in int32_t.
    if (!size_fits("vexil_renderer_render", width, height)) return;
    const geom::DeviceIntSize device_size{static_cast<int32_t>(width),
                                          static_cast<int32_t>(height)};
    // Asks the renderer first whether it accepts this size, so a refusal is reported before any
    // drawing starts.
    if (std::optional<std::string> refusal = r->render_size_refusal(device_size)) {
      print_error_line("vexil_renderer_render: " + *refusal + "; nothing is drawn");
      return;
    }
    auto rendered = r->render(device_size);
    if (rendered.is_err()) {
      print_error_line("Renderer ERRORS: " + vexil::debug_string(rendered.error()));
    }
  });
}

// Copies the last frame into the host's array as four bytes per pixel and writes its size to the
// second output. The size is written only after the read has succeeded, so the two outputs belong
// to the same frame.
void vexil_renderer_read_all_pixels_rgba8(VexilRenderer* renderer, HamperArray** pixels,
                                          VexilDeviceSize** size) noexcept {
  boxed(renderer).with_not_null([&](RendererBox& r) {
    boxed(pixels).with_not_null([&](hamper::ByteArray& array) {
      if (!r->device_size) return;  // nothing rendered yet
      auto refuse = [](const std::string& why) {
        print_error_line("vexil_renderer_read_all_pixels_rgba8: " + why +
                         "; the array and the size are unchanged");
      };
      // Every size is checked before a byte is allocated.
      if (std::optional<std::string> refusal = r->read_back_refusal()) {
        refuse(*refusal);
        return;
      }
      const geom::DeviceIntSize frame = *r->device_size;
      // The first cast makes the whole product size_t. A frame of 800 x 600 needs 800 * 4 * 600 =
      // 1920000 bytes; 30000 x 30000 needs 3600000000, which a 32-bit int could not hold.
      const size_t bytes = static_cast<size_t>(frame.width) * 4 * static_cast<size_t>(frame.height);
      // The pixels are written once, into the buffer the array ends up with: the array's own
      // when it owns one of exactly this size (as if freed and allocated again), else a new one
      // that is not cleared first.
      const bool reuse = array.data != nullptr && array.owned != 0 && array.capacity == bytes;
      uint8_t* buffer = reuse ? array.data : nullptr;
      // A frame with no pixels skips the allocation and goes on with a null buffer and a length of
      // 0, so a null from malloc below always means failure.
      if (!reuse && bytes > 0) {
        buffer = static_cast<uint8_t*>(std::malloc(bytes));
        if (buffer == nullptr) {
          refuse("a frame of " + std::to_string(bytes) + " bytes cannot be allocated");
          return;
        }
      }
      if (!r->read_pixels_rgba8_into(std::span<uint8_t>(buffer, bytes))) {
        // Only the buffer allocated in this call is freed. A reused one still belongs to the
        // array.
        if (!reuse) std::free(buffer);
        refuse("the frame could not be read back");
        return;
      }
      boxed(size).with_not_null([&](::VexilDeviceSize& out) {
        out = ::VexilDeviceSize{frame.width, frame.height};
      });
      // With reuse, pointer and capacity are already right and only the length may differ.
      // Otherwise the array takes over the new buffer through adopt, and it must not be freed here
      // any more.
      if (reuse) {
        array.length = bytes;
      } else {
        hamper::set_vector(array, vexil::ByteBuf::adopt(buffer, bytes, bytes));
      }
    });
  });
}

uint64_t vexil_renderer_get_optimal_texture_stride_alignment(VexilRenderer* renderer) noexcept {
  return boxed(renderer).with_not_null_return(
      uint64_t{0}, [](RendererBox& r) { return r->optimal_texture_stride_alignment(); });
}

// The result is a new handle that the host drops with vexil_pipeline_info_drop, or null without a
// renderer.
VexilPipelineInfo* vexil_renderer_flush_pipeline_info(VexilRenderer* renderer) noexcept {
  return boxed(renderer).with_not_null_return(
      static_cast<VexilPipelineInfo*>(nullptr),
      [](RendererBox& r) { return new_handle<VexilPipelineInfo>(r->flush_pipeline_info()); });
}

void vexil_pipeline_info_drop(VexilPipelineInfo* info) noexcept { drop_handle(info); }

// Makes two separate ExternalHandler objects: the renderer owns one and the host gets the other,
// so dropping the host's handle does not take the renderer's handler away.
VexilExternalHandler* vexil_renderer_register_external_image_handler(
    VexilRenderer* renderer) noexcept {
  return boxed(renderer).with([](RendererBox& r) {
    r->set_external_image_handler(std::make_unique<ExternalHandler>());
    return new_handle<VexilExternalHandler>(ExternalHandler{});
  });
}

// Shuts the renderer down and then frees the cell itself, so the handle must not be used again. A
// handle from vexil_renderer_null that was never filled can be released here too.
void vexil_renderer_deinit(VexilRenderer* renderer) noexcept {
  auto cell = boxed(renderer);
  if (cell.raw() == nullptr) return;
  cell.with_not_null_value_consumed([](RendererBox r) {
    if (!r) return;
    // Done while the renderer still exists, and like the shutdown after it on the thread that
    // holds the context.
    ExternalImages::delete_replaced_textures();
    Renderer::deinit(std::move(r));
  });
  cell.drop();
}

// Touches no engine state, so it can be called before vexil_init.
bool vexil_test(void) noexcept { return true; }

}  // extern "C"
