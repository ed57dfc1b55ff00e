// Filter records: input resolution, composite codes and the sanitisers.
#include "vexil_api/src/filter.h"

#include <iterator>
#include <type_traits>

#include "base/log.h"

namespace vexil::api {

namespace {

// Repairs filter records whose numbers or references the drawing code could not use, and turns
// input references and composite operators into plain integers. A graph is walked node by node,
// and each node is changed in place, its own position deciding which references may stay. Transfer
// functions are repaired in a copy, channel by channel. Sanitising comes before resolving inputs,
// because resolving returns a named index unchecked.
constexpr std::string_view kLogTarget = "vexil_api::filter";

// Clamps to [lo, hi]; NaN becomes hi.
float clamp_nan_high(float v, float lo, float hi) {
  // Written as a negated `<=` because every comparison with NaN is false, so NaN leaves here with
  // values above `hi`.
  if (!(v <= hi)) return hi;
  return v < lo ? lo : v;
}

// At most hi; NaN becomes hi.
float limit_nan_high(float v, float hi) { return v <= hi ? v : hi; }

// Source and Previous inputs pass untouched. At node 2, indices 0 and 1 stay while 2 and above
// become Source; at node 0 every named index is replaced. With only backward references left, the
// graph can't contain a cycle.
void sanitize_input(FilterPrimitiveInput& input, uint64_t node_index) {
  const auto* named = std::get_if<FilterPrimitiveInput::PrimitiveIndex>(&input.value);
  if (!named || named->index < node_index) return;
  // `named` points into `input.value`, so the warning must read it before the assignment below
  // replaces that value.
  VX_WARN(kLogTarget,
          "filter node {} reads the output of node {}, which is not an earlier node; reading the "
          "source content instead",
          node_index, named->index);
  input = FilterPrimitiveInput::source();
}

// How many values a transfer function needs.
size_t values_needed(ComponentTransferFuncType type) {
  switch (type) {
    case ComponentTransferFuncType::Identity:
    case ComponentTransferFuncType::Table:
    case ComponentTransferFuncType::Discrete: return 1;
    case ComponentTransferFuncType::Linear: return 2;
    case ComponentTransferFuncType::Gamma: return 3;
  }
  return SIZE_MAX;  // a byte that names no function: never enough
}

// A Gamma channel with two values becomes Identity with none, while surplus values are kept. An
// unknown function byte ends up as Identity too, since no vector reaches SIZE_MAX floats.
void sanitize_channel(ComponentTransferFuncType& type, std::vector<float>& values) {
  if (values.size() >= values_needed(type)) return;
  type = ComponentTransferFuncType::Identity;
  values.clear();
}

}  // namespace

std::optional<uint64_t> FilterPrimitiveInput::to_index(uint64_t current) const {
  switch (value.index()) {
    case 0: return std::nullopt;  // Source
    case 1:                       // Previous
      // Without this check, `current - 1` would wrap to the largest uint64_t.
      if (current == 0) return std::nullopt;
      return current - 1;
    default: return std::get<PrimitiveIndex>(value).index;
  }
}

int32_t CompositeOperator::as_int() const {
  // Codes by tag: Over, In, Atop, Out, Xor, Lighter, Arithmetic.
  static constexpr int32_t kCodes[] = {0, 1, 3, 2, 4, 5, 6};
  // Checks the count only: reordering the variant's alternatives means reordering the table by
  // hand.
  static_assert(std::size(kCodes) == std::variant_size_v<Value>);
  return kCodes[value.index()];
}

void FilterPrimitive::sanitize(uint64_t node_index) {
  using K = FilterPrimitiveKind;
  std::visit(
      [&](auto& k) {
        using T = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<T, K::Flood>) {
          k.color.r = clamp_nan_high(k.color.r, 0, 1);
          k.color.g = clamp_nan_high(k.color.g, 0, 1);
          k.color.b = clamp_nan_high(k.color.b, 0, 1);
          k.color.a = clamp_nan_high(k.color.a, 0, 1);
        } else if constexpr (std::is_same_v<T, K::Opacity>) {
          k.opacity = clamp_nan_high(k.opacity, 0, 1);
        } else if constexpr (std::is_same_v<T, K::Blur>) {
          k.radius = limit_nan_high(k.radius, kMaxFilterBlurRadius);
        } else if constexpr (std::is_same_v<T, K::DropShadow>) {
          k.shadow.blur_radius = limit_nan_high(k.shadow.blur_radius, kMaxFilterBlurRadius);
        }
        // Inputs are found by member name, so a new kind with `input`, or with both `input1` and
        // `input2`, is covered without a branch here; Flood has neither.
        if constexpr (requires { k.input; }) sanitize_input(k.input, node_index);
        if constexpr (requires { k.input1; }) {
          sanitize_input(k.input1, node_index);
          sanitize_input(k.input2, node_index);
        }
      },
      kind.value);
}

// Positions count from the start of the span, so it must begin at the graph's first node.
void sanitize_filter_primitives(std::span<FilterPrimitive> primitives) {
  for (size_t i = 0; i < primitives.size(); ++i) primitives[i].sanitize(i);
}

FilterData FilterData::sanitize() const {
  FilterData out = *this;
  sanitize_channel(out.func_r_type, out.r_values);
  sanitize_channel(out.func_g_type, out.g_values);
  sanitize_channel(out.func_b_type, out.b_values);
  sanitize_channel(out.func_a_type, out.a_values);
  return out;
}

// Looks at types alone, so a Table channel without values counts as Identity only after
// `sanitize`.
bool FilterData::is_identity() const {
  constexpr auto kIdentity = ComponentTransferFuncType::Identity;
  return func_r_type == kIdentity && func_g_type == kIdentity && func_b_type == kIdentity &&
         func_a_type == kIdentity;
}

void FilterData::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "FilterData")
      .field("func_r_type", func_r_type)
      .field("r_values", r_values)
      .field("func_g_type", func_g_type)
      .field("g_values", g_values)
      .field("func_b_type", func_b_type)
      .field("b_values", b_values)
      .field("func_a_type", func_a_type)
      .field("a_values", a_values)
      .finish();
}

}  // namespace vexil::api
