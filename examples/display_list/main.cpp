// Builds a display list with every operation of the display-list builder, finalises it and prints
// what the iterator reads back: each item with its size in bytes, and the arrays that reach it.
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "base/debug_form.h"
#include "vexil_api/src/display_list.h"

namespace {

using namespace vexil::api;

constexpr PipelineId kPipeline{1, 0};

void build(DisplayListBuilder& b) {
  const SpaceAndClip root{SpatialId::root_scroll_node(kPipeline), ClipId::root(kPipeline)};
  auto props = [&](LayoutRect rect, ClipId clip, SpatialId space) {
    CommonItemProperties c;
    c.clip_rect = rect;
    c.clip_id = clip;
    c.spatial_id = space;
    return c;
  };
  const LayoutRect card{{20, 20}, {200, 120}};

  SpatialId frame = b.push_reference_frame(
      {10, 10}, SpatialId::root_reference_frame(kPipeline), TransformStyle::Flat,
      PropertyBinding<LayoutTransform>::plain(LayoutTransform::identity()),
      {ReferenceFrameKind::Transform{}});
  ClipId rounded = b.define_clip(
      {frame, root.clip_id}, card,
      {ComplexClipRegion::new_(card, BorderRadius::uniform(8), ClipMode::Clip)}, std::nullopt);
  CommonItemProperties c = props(card, rounded, frame);

  b.push_box_shadow(c, card, {0, 4}, ColorF{0, 0, 0, 0.4f}, 6, 0, BorderRadius::uniform(8),
                    BoxShadowClipMode::Outset);
  b.push_rect(c, ColorF{1, 1, 1, 1});

  LinearGradient lg = b.create_gradient(
      {20, 0}, {220, 0}, {{0.25f, ColorF{1, 0.5f, 0, 1}}, {0.75f, ColorF{0.5f, 0, 1, 1}}},
      ExtendMode::Clamp);
  b.push_gradient(props({{20, 20}, {200, 30}}, rounded, frame), {{20, 20}, {200, 30}}, lg,
                  {200, 30}, {});
  RadialGradient rg = b.create_radial_gradient(
      {60, 100}, {30, 30}, {{0, ColorF{1, 1, 0, 1}}, {1, ColorF{1, 1, 0, 0}}}, ExtendMode::Clamp);
  b.push_radial_gradient(props({{30, 70}, {60, 60}}, rounded, frame), {{30, 70}, {60, 60}}, rg,
                         {60, 60}, {});
  // Stops written directly; they reach the next item.
  b.push_stops({{GradientStop{0, ColorF{0, 0, 0, 1}}, GradientStop{1, ColorF{1, 1, 1, 1}}}});

  const ImageKey image{IdNamespace{1}, 7};
  b.push_image(props({{100, 70}, {40, 40}}, rounded, frame), {{100, 70}, {40, 40}},
               ImageRendering::Auto, AlphaType::PremultipliedAlpha, image, ColorF{1, 1, 1, 1});
  b.push_repeating_image(props({{150, 70}, {60, 40}}, rounded, frame), {{150, 70}, {60, 40}},
                         {20, 20}, {2, 2}, ImageRendering::Pixelated, AlphaType::Alpha, image,
                         ColorF{1, 1, 1, 1});

  b.push_shadow(root, Shadow{{2, 2}, ColorF{0, 0, 0, 0.5f}, 3}, true);
  NormalBorder border;
  border.left = border.right = border.top =
      border.bottom = {ColorF{0.2f, 0.2f, 0.2f, 1}, BorderStyle::Solid};
  border.radius = BorderRadius::uniform(8);
  b.push_border(c, card, {1, 1, 1, 1}, BorderDetails{border});
  b.pop_all_shadows();

  ClipId spare = b.generate_clip_index();
  std::printf("generated clip index %llu (unused)\n", static_cast<unsigned long long>(spare.index));
  b.pop_reference_frame();
}

void print_list(const BuiltDisplayList& list) {
  BuiltDisplayListIter it = list.iter();
  size_t before = it.remaining_data().size();
  int n = 0;
  while (auto ref = it.next()) {
    size_t after = it.remaining_data().size();
    fmt::print("#{} ({} bytes with its arrays and state items) {}\n", n++, before - after,
               vexil::debug_string(ref->item()));
    if (!ref->gradient_stops().empty())
      fmt::print("    stops: {}\n",
                 vexil::debug_string(
                     bytewise::AuxArrayReader<GradientStop>(ref->gradient_stops()).collect()));
    if (!ref->complex_clip().empty())
      fmt::print("    regions: {}\n",
                 vexil::debug_string(
                     bytewise::AuxArrayReader<ComplexClipRegion>(ref->complex_clip()).collect()));
    before = after;
  }
}

}  // namespace

int main() {
  DisplayListBuilder builder(kPipeline, LayoutSize{240, 160});
  build(builder);
  auto [pipeline, content_size, list] = std::move(builder).finalize();
  const DisplayListDescriptor& d = list.descriptor();
  fmt::print("pipeline {}, content {}, {} bytes, {} clip nodes, {} spatial nodes, built in {} ns\n",
             vexil::debug_string(pipeline), vexil::debug_string(content_size), list.size_in_bytes(),
             d.total_clip_nodes, d.total_spatial_nodes,
             d.builder_finish_time - d.builder_start_time);
  print_list(list);
  return 0;
}
