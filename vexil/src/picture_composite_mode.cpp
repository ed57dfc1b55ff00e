/*
 * Computes how far a picture's drawing spreads beyond its content rectangle. The variant held by
 * the mode picks the rule: an SVG graph is walked node by node, a blur grows by the factor the
 * caller passes in, drop shadows derive their reach from their own radii, and everything else
 * returns the rectangle as it came. The walk keeps one output rectangle per node, in list order,
 * so that later nodes can read earlier ones.
 */
#include "vexil/src/picture_composite_mode.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace vexil {

namespace {

// Blur reaches three radii; the radius is first rounded to whole pixels (halves away from 0).
float blur_reach(float radius) { return std::round(radius) * 3.0f; }

// The rectangle a node input reads: the output of an earlier node, or the content rectangle when
// it names none. An input naming the node itself or a later one has no output to read yet and is
// taken as naming none.
geom::PictureRect input_rect(const api::FilterPrimitiveInput& input, size_t node,
                             const std::vector<geom::PictureRect>& outputs,
                             const geom::PictureRect& content) {
  // While node i is being worked out, outputs holds exactly i entries, so both bounds agree and
  // the lookup stays in range.
  const std::optional<uint64_t> index = input.to_index(node);
  if (!index || *index >= node || *index >= outputs.size()) return content;
  return outputs[*index];
}

// The result joins the content with every node's output, not just the last one. With content
// spanning 0 to 100 in x, a blur of radius 2 gives -6 to 106; an offset of 10 reading it gives 4
// to 116; the result spans -6 to 116.
geom::PictureRect inflate_svg_graph(const std::vector<api::FilterPrimitive>& primitives,
                                    const geom::PictureRect& rect) {
  using Kind = api::FilterPrimitiveKind;
  std::vector<geom::PictureRect> outputs;
  outputs.reserve(primitives.size());
  geom::PictureRect result = rect;
  for (size_t i = 0; i < primitives.size(); ++i) {
    const auto in = [&](const api::FilterPrimitiveInput& input) {
      return input_rect(input, i, outputs, rect);
    };
    const geom::PictureRect output = std::visit(
        [&](const auto& node) -> geom::PictureRect {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, Kind::Identity> || std::is_same_v<T, Kind::Opacity> ||
                        std::is_same_v<T, Kind::ColorMatrix> ||
                        std::is_same_v<T, Kind::ComponentTransfer>) {
            return in(node.input);
          } else if constexpr (std::is_same_v<T, Kind::Blend> ||
                               std::is_same_v<T, Kind::Composite>) {
            return in(node.input1).union_rect(in(node.input2));
          } else if constexpr (std::is_same_v<T, Kind::Flood>) {
            return rect;
          } else if constexpr (std::is_same_v<T, Kind::Blur>) {
            const float reach = blur_reach(node.radius);
            return in(node.input).inflate(reach, reach);
          } else if constexpr (std::is_same_v<T, Kind::DropShadow>) {
            const geom::PictureRect source = in(node.input);
            const float reach = blur_reach(node.shadow.blur_radius);
            const geom::PictureVector offset{node.shadow.offset.x, node.shadow.offset.y};
            return source.union_rect(source.inflate(reach, reach).translate(offset));
          } else {
            // A new node kind without a branch of its own stops compilation here instead of being
            // treated as an offset.
            static_assert(std::is_same_v<T, Kind::Offset>);
            return in(node.input).translate({node.offset.x, node.offset.y});
          }
        },
        primitives[i].kind.value);
    outputs.push_back(output);
    result = result.union_rect(output);
  }
  return result;
}

}  // namespace

geom::PictureRect PictureCompositeMode::inflate_picture_rect(const geom::PictureRect& rect,
                                                             float inflation_factor) const {
  if (const auto* svg = std::get_if<SvgFilter>(&value))
    return inflate_svg_graph(svg->primitives, rect);
  const auto* filter = std::get_if<Filter>(&value);
  if (!filter) return rect;
  // The factor is already a distance, so it is neither rounded nor tripled as blur_reach would do.
  if (std::holds_alternative<::vexil::Filter::Blur>(filter->filter.value))
    return rect.inflate(inflation_factor, inflation_factor);
  if (const auto* shadows = std::get_if<::vexil::Filter::DropShadows>(&filter->filter.value)) {
    // Starting at 0 leaves the rectangle unchanged for an empty list. Radii 2.4 and 5 reach 6 and
    // 15, so every side grows by 15.
    float reach = 0;
    for (const api::Shadow& shadow : shadows->shadows) {
      const float r = blur_reach(shadow.blur_radius);
      if (r > reach) reach = r;  // a NaN radius never wins
    }
    return rect.inflate(reach, reach);
  }
  return rect;
}

}  // namespace vexil
