// Preparation of a visible primitive by its kind, after its clip masks: template updates with
// their GPU data, the GPU data of segment sets, opacity bindings, resource and render-task-cache
// requests. The preparation pass calls one function per kind.
#pragma once

#include <optional>
#include <span>

#include "vexil/src/prepare.h"

namespace vexil {

// Everything the preparation of one primitive sees.
struct KindPrepareArgs {
  PrimitiveStore& store;
  PrimitiveInstance& instance;
  SpatialNodeIndex prim_spatial_node;
  PlaneSplitAnchor anchor;
  const PictureContext& pic_context;
  PictureState& pic_state;
  const FrameBuildingContext& frame_context;
  FrameBuildingState& frame_state;
  DataStores& data_stores;
  PrimitiveScratchBuffer& scratch;
};

void prepare_picture_prim(const KindPrepareArgs& args, PrimitiveKind::Picture& prim);
void prepare_text_run_prim(const KindPrepareArgs& args, PrimitiveKind::TextRun& prim);
void prepare_line_decoration_prim(const KindPrepareArgs& args, PrimitiveKind::LineDecoration& prim);
void prepare_normal_border_prim(const KindPrepareArgs& args, PrimitiveKind::NormalBorder& prim);
void prepare_image_border_prim(const KindPrepareArgs& args, PrimitiveKind::ImageBorder& prim);
void prepare_rectangle_prim(const KindPrepareArgs& args, PrimitiveKind::Rectangle& prim);
void prepare_yuv_image_prim(const KindPrepareArgs& args, PrimitiveKind::YuvImage& prim);
void prepare_image_prim(const KindPrepareArgs& args, PrimitiveKind::Image& prim);
void prepare_linear_gradient_prim(const KindPrepareArgs& args, PrimitiveKind::LinearGradient& prim);
void prepare_radial_gradient_prim(const KindPrepareArgs& args, PrimitiveKind::RadialGradient& prim);
void prepare_clear_prim(const KindPrepareArgs& args, PrimitiveKind::Clear& prim);
void prepare_backdrop_prim(const KindPrepareArgs& args, PrimitiveKind::Backdrop& prim);

// The segments that a kind's template carries itself (borders and gradients); none for the
// other kinds, and for a gradient whose template has none.
std::optional<std::span<const BrushSegment>> template_brush_segments(
    const PrimitiveInstance& instance, const DataStores& data_stores);

}  // namespace vexil
