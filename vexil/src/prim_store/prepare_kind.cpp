#include "vexil/src/prim_store/prepare_kind.h"

namespace vexil {

// The kinds' own preparation is not built yet: each primitive passes through unchanged.

void prepare_picture_prim(const KindPrepareArgs&, PrimitiveKind::Picture&) {}
void prepare_text_run_prim(const KindPrepareArgs&, PrimitiveKind::TextRun&) {}
void prepare_line_decoration_prim(const KindPrepareArgs&, PrimitiveKind::LineDecoration&) {}
void prepare_normal_border_prim(const KindPrepareArgs&, PrimitiveKind::NormalBorder&) {}
void prepare_image_border_prim(const KindPrepareArgs&, PrimitiveKind::ImageBorder&) {}
void prepare_rectangle_prim(const KindPrepareArgs&, PrimitiveKind::Rectangle&) {}
void prepare_yuv_image_prim(const KindPrepareArgs&, PrimitiveKind::YuvImage&) {}
void prepare_image_prim(const KindPrepareArgs&, PrimitiveKind::Image&) {}
void prepare_linear_gradient_prim(const KindPrepareArgs&, PrimitiveKind::LinearGradient&) {}
void prepare_radial_gradient_prim(const KindPrepareArgs&, PrimitiveKind::RadialGradient&) {}
void prepare_clear_prim(const KindPrepareArgs&, PrimitiveKind::Clear&) {}
void prepare_backdrop_prim(const KindPrepareArgs&, PrimitiveKind::Backdrop&) {}

std::optional<std::span<const BrushSegment>> template_brush_segments(const PrimitiveInstance&,
                                                                     const DataStores&) {
  return std::nullopt;
}

}  // namespace vexil
