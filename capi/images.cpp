// Exports of the image handles: descriptors, image data (raw bytes or an external image), and the
// data and type of external images.
#include "capi/value_handles.h"

#include "hamper/array.h"
#include "vexil_api/src/image.h"

namespace vexil::capi {

using api::ExternalImageData;
using api::ExternalImageId;
using api::ExternalImageType;
using api::ImageContent;
using api::ImageDescriptor;
using api::ImageFormat;
using api::TextureTarget;

namespace {

// `on` is the host's flag byte: any value but 0 sets the bit.
void set_flag(ImageDescriptor& d, uint32_t bit, uint8_t on) {
  // Only the given bit changes. With flags 1, setting bit value 2 gives 1 | 2 = 3, and clearing it
  // again gives 3 & ~2 = 1, so the opaque and mipmap setters do not disturb each other.
  d.flags = on != 0 ? d.flags | bit : d.flags & ~bit;
}

}  // namespace

}  // namespace vexil::capi

using namespace vexil::capi;

extern "C" {

// Image descriptors. Every accessor is lenient.

VexilImageDescriptor* vexil_image_descriptor_default(void) noexcept {
  // The size starts at 0 x 0, which the transaction functions refuse, so a host has to call
  // vexil_image_descriptor_set_size before it adds an image with this descriptor.
  return new_handle<VexilImageDescriptor>(ImageDescriptor::new_(0, 0, ImageFormat::RGBA8, 0));
}

uint8_t vexil_image_descriptor_get_format(VexilImageDescriptor* descriptor) noexcept {
  // The fallback matches the format of the default descriptor, so a null handle reads like a fresh
  // one.
  return boxed(descriptor)
      .with_not_null_return(static_cast<uint8_t>(ImageFormat::RGBA8),
                            [](ImageDescriptor& d) { return static_cast<uint8_t>(d.format); });
}

void vexil_image_descriptor_set_format(VexilImageDescriptor* descriptor, uint8_t format) noexcept {
  // The handle first: a null one is silent and an empty one reports itself, whatever the byte.
  boxed(descriptor).with_not_null([&](ImageDescriptor& d) {
    // The check runs before the cast, so that only listed formats are stored. Bytes 0 and 9 are
    // both refused, and the descriptor then keeps its earlier format.
    if (!vexil::api::is_valid_image_format(format)) {
      return report_bad_enum("vexil_image_descriptor_set_format", format, "an image format");
    }
    d.format = static_cast<ImageFormat>(format);
  });
}

int32_t vexil_image_descriptor_get_width(VexilImageDescriptor* descriptor) noexcept {
  return boxed(descriptor).with_not_null_return(int32_t{0}, [](ImageDescriptor& d) {
    return d.size.width;
  });
}

int32_t vexil_image_descriptor_get_height(VexilImageDescriptor* descriptor) noexcept {
  return boxed(descriptor).with_not_null_return(int32_t{0}, [](ImageDescriptor& d) {
    return d.size.height;
  });
}

void vexil_image_descriptor_set_size(VexilImageDescriptor* descriptor, int32_t width,
                                     int32_t height) noexcept {
  boxed(descriptor).with_not_null([&](ImageDescriptor& d) {
    // Both values are stored as given, even zero or negative ones. The size is judged later, when
    // a transaction function checks the descriptor against the image data.
    d.size.width = width;
    d.size.height = height;
  });
}

int32_t vexil_image_descriptor_get_stride(VexilImageDescriptor* descriptor) noexcept {
  return boxed(descriptor).with_not_null_return(int32_t{0}, [](ImageDescriptor& d) {
    // An absent stride reads as 0. For an RGBA8 image 10 pixels wide, 0 here means that the engine
    // works with rows of 10 x 4 = 40 bytes.
    return d.stride.value_or(0);
  });
}

void vexil_image_descriptor_set_stride(VexilImageDescriptor* descriptor, int32_t stride) noexcept {
  boxed(descriptor).with_not_null([&](ImageDescriptor& d) {
    // Zero is turned into "no stride" rather than stored, so the getter's 0 keeps a single meaning
    // and a value read from one descriptor can be passed to this setter of another unchanged.
    if (stride == 0) {
      d.stride.reset();
    } else {
      d.stride = stride;
    }
  });
}

int32_t vexil_image_descriptor_get_offset(VexilImageDescriptor* descriptor) noexcept {
  return boxed(descriptor).with_not_null_return(int32_t{0}, [](ImageDescriptor& d) {
    return d.offset;
  });
}

void vexil_image_descriptor_set_offset(VexilImageDescriptor* descriptor, int32_t offset) noexcept {
  boxed(descriptor).with_not_null([&](ImageDescriptor& d) { d.offset = offset; });
}

bool vexil_image_descriptor_is_opaque(VexilImageDescriptor* descriptor) noexcept {
  return boxed(descriptor).with_not_null_return(false, [](ImageDescriptor& d) {
    return d.is_opaque();
  });
}

void vexil_image_descriptor_set_is_opaque(VexilImageDescriptor* descriptor,
                                          uint8_t opaque) noexcept {
  boxed(descriptor).with_not_null([&](ImageDescriptor& d) {
    set_flag(d, vexil::api::kImageDescriptorIsOpaque, opaque);
  });
}

bool vexil_image_descriptor_are_mipmaps_allowed(VexilImageDescriptor* descriptor) noexcept {
  return boxed(descriptor).with_not_null_return(false, [](ImageDescriptor& d) {
    return d.allow_mipmaps();
  });
}

void vexil_image_descriptor_set_mipmaps_allowed(VexilImageDescriptor* descriptor,
                                                uint8_t allowed) noexcept {
  boxed(descriptor).with_not_null([&](ImageDescriptor& d) {
    set_flag(d, vexil::api::kImageDescriptorAllowMipmaps, allowed);
  });
}

void vexil_image_descriptor_drop(VexilImageDescriptor* descriptor) noexcept {
  drop_handle(descriptor);
}

// Image data.

VexilImageData* vexil_image_data_new_raw(HamperArray** array) noexcept {
  return boxed(array).with_value_consumed([](hamper::ByteArray&& taken) {
    // An owned array's block moves into the image content as it is; a borrowed one is copied.
    vexil::ByteBuf bytes = hamper::to_vector(taken);
    // This has to follow to_vector, which still reads the array. For an owned array that call has
    // already taken the buffer and cleared the array's claim to it, so the pixels now belong to
    // bytes and are not released here.
    hamper::release(taken);
    return new_handle<VexilImageData>(ImageContent::new_raw(std::move(bytes)));
  });
}

VexilImageData* vexil_image_data_new_external(VexilExternalImageData* external) noexcept {
  // The value is taken out of the host's cell, so the handle works once. A second call with it
  // finds an empty cell, reports that and returns NULL; the host still drops the handle.
  return boxed(external).with_value_consumed([](ExternalImageData&& data) {
    return new_handle<VexilImageData>(ImageContent::new_external(data));
  });
}

void vexil_image_data_drop(VexilImageData* data) noexcept { drop_handle(data); }

// External image data.

VexilExternalImageData* vexil_external_image_data_new(VexilExternalImageId* id,
                                                      uint8_t channel_index,
                                                      VexilExternalImageType* type) noexcept {
  return boxed(id).with_value([&](ExternalImageId image_id) {
    // The type is read only after the id gave a value, so a call with both handles null reports
    // just the first. Both values are copied and their handles stay full, so the same pair can
    // serve several calls with different channel indices.
    return boxed(type).with_value([&](ExternalImageType image_type) {
      return new_handle<VexilExternalImageData>(
          ExternalImageData{image_id, channel_index, image_type});
    });
  });
}

void vexil_external_image_data_drop(VexilExternalImageData* data) noexcept { drop_handle(data); }

// External image types.

VexilExternalImageType* vexil_external_image_type_new_buffer(void) noexcept {
  return new_handle<VexilExternalImageType>(ExternalImageType::buffer());
}

VexilExternalImageType* vexil_external_image_type_new_texture(uint8_t target) noexcept {
  // The target is unsigned, so one upper bound is enough as long as External is the largest
  // enumerator and the values run from 0 without gaps. Target 3 passes and 4 is refused. The check
  // precedes the cast, and a refusal allocates no cell.
  if (target > static_cast<uint8_t>(TextureTarget::External)) {
    report_bad_enum("vexil_external_image_type_new_texture", target, "a texture target");
    return nullptr;
  }
  return new_handle<VexilExternalImageType>(
      ExternalImageType::texture_handle(static_cast<TextureTarget>(target)));
}

void vexil_external_image_type_drop(VexilExternalImageType* type) noexcept { drop_handle(type); }

}  // extern "C"
