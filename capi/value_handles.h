// Which value lives in the cells of each value-type handle of the C interface.
#pragma once

#include "capi/handles.h"
#include "hamper/array.h"
#include "hamper/string.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/ids.h"
#include "vexil_api/src/image.h"

#include <cstddef>

namespace vexil::capi {

VEXIL_HANDLE(VexilClipId, api::ClipId);
VEXIL_HANDLE(VexilSpatialId, api::SpatialId);
VEXIL_HANDLE(VexilPipelineId, api::PipelineId);
VEXIL_HANDLE(VexilDocumentId, api::DocumentId);
VEXIL_HANDLE(VexilIdNamespace, api::IdNamespace);
VEXIL_HANDLE(VexilImageKey, api::ImageKey);
VEXIL_HANDLE(VexilFontKey, api::FontKey);
VEXIL_HANDLE(VexilFontInstanceKey, api::FontInstanceKey);
VEXIL_HANDLE(VexilExternalImageId, api::ExternalImageId);
VEXIL_HANDLE(VexilColor, api::ColorF);
VEXIL_HANDLE(VexilEpoch, api::Epoch);
VEXIL_HANDLE(VexilImageDescriptor, api::ImageDescriptor);
VEXIL_HANDLE(VexilImageData, api::ImageContent);
VEXIL_HANDLE(VexilExternalImageData, api::ExternalImageData);
VEXIL_HANDLE(VexilExternalImageType, api::ExternalImageType);
// Byte arrays: the host builds the cell and the array itself.
VEXIL_HANDLE(HamperArray*, hamper::ByteArray);

static_assert(sizeof(::HamperArray) == sizeof(hamper::ByteArray));
static_assert(offsetof(::HamperArray, data) == offsetof(hamper::ByteArray, data));
static_assert(offsetof(::HamperArray, length) == offsetof(hamper::ByteArray, length));
static_assert(offsetof(::HamperArray, capacity) == offsetof(hamper::ByteArray, capacity));
static_assert(offsetof(::HamperArray, owned) == offsetof(hamper::ByteArray, owned));
static_assert(sizeof(::HamperString) == sizeof(hamper::HamperString));
static_assert(offsetof(::HamperString, data) == offsetof(hamper::HamperString, data));
static_assert(offsetof(::HamperString, length) == offsetof(hamper::HamperString, length));
static_assert(offsetof(::HamperString, owned) == offsetof(hamper::HamperString, owned));

// The host's string structure as the library's own type (same layout, checked above).
inline hamper::HamperString* host_string(::HamperString* string) {
  return reinterpret_cast<hamper::HamperString*>(string);
}

}  // namespace vexil::capi
