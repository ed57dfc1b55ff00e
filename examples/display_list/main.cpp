// Builds a display list with every operation of the display-list builder, finalises it and prints
// what the iterator reads back: each item with its size in bytes, and the arrays that reach it.
// The console shows each debug form cut to one readable line; display_list.txt in the working
// directory holds them in full.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug_form.h"
#include "vexil_api/src/display_list.h"

namespace {

using namespace vexil::api;

constexpr PipelineId kPipeline{1, 0};
constexpr size_t kLineWidth = 100;
constexpr const char* kFullFormsFile = "display_list.txt";

// `line` cut to kLineWidth columns, ending with how many characters were left out.
std::string fit(std::string line) {
  if (line.size() <= kLineWidth) return line;
  constexpr size_t kSuffix = std::string_view(" ... [ more characters]").size();
  size_t kept = 0;
  for (size_t digits = 1;; ++digits) {  // the count's own width decides how much is kept
    kept = kLineWidth - kSuffix - digits;
    if (fmt::formatted_size("{}", line.size() - kept) <= digits) break;
  }
  return fmt::format("{} ... [{} more characters]", line.substr(0, kept), line.size() - kept);
}

// Returns the clip index it generates and leaves unused.
ClipId build(DisplayListBuilder& b) {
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
  b.pop_reference_frame();
  return spare;
}

// Prints each item, and the arrays that reach it, to the console cut to width and to `full` whole.
void print_list(const BuiltDisplayList& list, std::FILE* full) {
  auto emit = [&](std::string line) {
    fmt::print(full, "{}\n", line);
    fmt::print("{}\n", fit(std::move(line)));
  };
  fmt::print("items (bytes of each, with its arrays and state items):\n");
  BuiltDisplayListIter it = list.iter();
  size_t before = it.remaining_data().size();
  int n = 0;
  while (auto ref = it.next()) {
    size_t after = it.remaining_data().size();
    emit(fmt::format("#{:<2} {:>3} B  {}", n++, before - after, vexil::debug_string(ref->item())));
    if (!ref->gradient_stops().empty())
      emit(fmt::format(
          "           stops {}",
          vexil::debug_string(
              bytewise::AuxArrayReader<GradientStop>(ref->gradient_stops()).collect())));
    if (!ref->complex_clip().empty())
      emit(fmt::format(
          "           regions {}",
          vexil::debug_string(
              bytewise::AuxArrayReader<ComplexClipRegion>(ref->complex_clip()).collect())));
    before = after;
  }
}

}  // namespace

int main() {
  DisplayListBuilder builder(kPipeline, LayoutSize{240, 160});
  ClipId spare = build(builder);
  auto [pipeline, content_size, list] = std::move(builder).finalize();
  const DisplayListDescriptor& d = list.descriptor();
  fmt::print("pipeline {}, content {}, {} bytes, built in {} us\n", vexil::debug_string(pipeline),
             vexil::debug_string(content_size), list.size_in_bytes(),
             (d.builder_finish_time - d.builder_start_time) / 1000);
  fmt::print("{} clip nodes, {} spatial nodes; clip index {} generated and left unused\n",
             d.total_clip_nodes, d.total_spatial_nodes, spare.index);

  std::FILE* full = std::fopen(kFullFormsFile, "w");
  if (full == nullptr) {
    std::fprintf(stderr, "display_list: cannot write %s\n", kFullFormsFile);
    return 1;
  }
  print_list(list, full);
  std::fclose(full);
  fmt::print("full debug forms in {}\n", kFullFormsFile);
  return 0;
}
