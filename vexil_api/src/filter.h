// Filter records of the display list: the filter operations of a stacking context or backdrop
// filter, the nodes of an SVG-style filter graph, and the component-transfer functions, with the
// operations that clamp them to values the filter code can draw safely.
//
// They travel as the auxiliary arrays of the state items SetFilterOps (`FilterOp`, at most 81
// bytes each), SetFilterData (one `FilterData` as five arrays) and SetFilterPrimitives
// (`FilterPrimitive`, at most 91 bytes each).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vexil_api/src/display_item.h"

namespace vexil::api {

// One operation of a filter list, applied in list order. Tags 0 to 15.
struct FilterOp {
  VX_API_UNIT(Identity);
  struct Blur {
    float radius = 0;
    VX_API_RECORD(Blur, radius)
  };
  struct Brightness {
    float amount = 0;
    VX_API_RECORD(Brightness, amount)
  };
  struct Contrast {
    float amount = 0;
    VX_API_RECORD(Contrast, amount)
  };
  struct Grayscale {
    float amount = 0;
    VX_API_RECORD(Grayscale, amount)
  };
  struct HueRotate {
    float angle = 0;  // degrees
    VX_API_RECORD(HueRotate, angle)
  };
  struct Invert {
    float amount = 0;
    VX_API_RECORD(Invert, amount)
  };
  // 9 bytes after the tag with a plain value, 17 with a binding.
  struct Opacity {
    PropertyBinding<float> binding;
    float opacity = 1;
    VX_API_RECORD(Opacity, binding, opacity)
  };
  struct Saturate {
    float amount = 0;
    VX_API_RECORD(Saturate, amount)
  };
  struct Sepia {
    float amount = 0;
    VX_API_RECORD(Sepia, amount)
  };
  struct DropShadow {
    Shadow shadow;
    VX_API_RECORD(DropShadow, shadow)
  };
  // Five groups of four: the four matrix columns, then the offset.
  struct ColorMatrix {
    std::array<float, 20> matrix{};
    VX_API_RECORD(ColorMatrix, matrix)
  };
  VX_API_UNIT(SrgbToLinear);
  VX_API_UNIT(LinearToSrgb);
  // Its functions are the next filter-data record.
  VX_API_UNIT(ComponentTransfer);
  struct Flood {
    ColorF color;
    VX_API_RECORD(Flood, color)
  };

  using Value = std::variant<Identity, Blur, Brightness, Contrast, Grayscale, HueRotate, Invert,
                             Opacity, Saturate, Sepia, DropShadow, ColorMatrix, SrgbToLinear,
                             LinearToSrgb, ComponentTransfer, Flood>;
  Value value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }

  bool operator==(const FilterOp&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(FilterOp::Value, "FilterOp", 15)

// The colour space a filter node works in; an input made in the other space is converted first.
VX_API_ENUM(ColorSpace, Srgb, LinearRgb)

// Where a filter node reads from: the content being filtered, the node just before it, or the
// output of a node by its index in the graph. At most 9 bytes.
struct FilterPrimitiveInput {
  VX_API_UNIT(Source);
  VX_API_UNIT(Previous);
  struct PrimitiveIndex {
    uint64_t index = 0;
    VX_API_RECORD(PrimitiveIndex, index)
  };
  using Value = std::variant<Source, Previous, PrimitiveIndex>;
  Value value;

  static FilterPrimitiveInput source() { return {Source{}}; }
  static FilterPrimitiveInput previous() { return {Previous{}}; }
  static FilterPrimitiveInput primitive_index(uint64_t index) { return {PrimitiveIndex{index}}; }

  // The node whose output this input reads, for the node at `current`: none for the source
  // content (and for Previous at node 0); a PrimitiveIndex as it stands, so only inputs that
  // went through `FilterPrimitive::sanitize` are safe to index with.
  std::optional<uint64_t> to_index(uint64_t current) const;

  bool operator==(const FilterPrimitiveInput&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(FilterPrimitiveInput::Value, "FilterPrimitiveInput", 2)

// How a composite node combines its two inputs. At most 17 bytes.
struct CompositeOperator {
  VX_API_UNIT(Over);
  VX_API_UNIT(In);
  VX_API_UNIT(Atop);
  VX_API_UNIT(Out);
  VX_API_UNIT(Xor);
  VX_API_UNIT(Lighter);
  // result = k1·i1·i2 + k2·i1 + k3·i2 + k4
  struct Arithmetic {
    std::array<float, 4> k{};
    VX_API_RECORD(Arithmetic, k)
  };
  using Value = std::variant<Over, In, Atop, Out, Xor, Lighter, Arithmetic>;
  Value value;

  // The operator's code in the filter shaders, where Atop is 3 and Out 2.
  int32_t as_int() const;

  bool operator==(const CompositeOperator&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(CompositeOperator::Value, "CompositeOperator", 6)

// What a filter node does, with its inputs. Tags 0 to 9; at most 90 bytes.
struct FilterPrimitiveKind {
  struct Identity {
    FilterPrimitiveInput input;
    VX_API_RECORD(Identity, input)
  };
  struct Blend {
    FilterPrimitiveInput input1;
    FilterPrimitiveInput input2;
    MixBlendMode mode = MixBlendMode::Normal;
    VX_API_RECORD(Blend, input1, input2, mode)
  };
  struct Flood {
    ColorF color;
    VX_API_RECORD(Flood, color)
  };
  struct Blur {
    FilterPrimitiveInput input;
    float radius = 0;
    VX_API_RECORD(Blur, input, radius)
  };
  struct Opacity {
    FilterPrimitiveInput input;
    float opacity = 1;
    VX_API_RECORD(Opacity, input, opacity)
  };
  struct ColorMatrix {
    FilterPrimitiveInput input;
    std::array<float, 20> matrix{};
    VX_API_RECORD(ColorMatrix, input, matrix)
  };
  struct DropShadow {
    FilterPrimitiveInput input;
    Shadow shadow;
    VX_API_RECORD(DropShadow, input, shadow)
  };
  // Its functions are the next filter-data record not yet taken.
  struct ComponentTransfer {
    FilterPrimitiveInput input;
    VX_API_RECORD(ComponentTransfer, input)
  };
  struct Offset {
    FilterPrimitiveInput input;
    LayoutVector offset;
    VX_API_RECORD(Offset, input, offset)
  };
  struct Composite {
    FilterPrimitiveInput input1;
    FilterPrimitiveInput input2;
    CompositeOperator op;
    VX_API_RECORD(Composite, input1, input2, op)
  };
  using Value = std::variant<Identity, Blend, Flood, Blur, Opacity, ColorMatrix, DropShadow,
                             ComponentTransfer, Offset, Composite>;
  Value value;

  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }

  bool operator==(const FilterPrimitiveKind&) const = default;
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const { vexil::debug_fmt(out, value); }
};
BYTEWISE_UNION_NAMED(FilterPrimitiveKind::Value, "FilterPrimitiveKind", 9)

// The largest blur radius a filter node may ask for.
inline constexpr float kMaxFilterBlurRadius = 300.0f;

// One node of a filter graph. At most 91 bytes.
struct FilterPrimitive {
  FilterPrimitiveKind kind;
  ColorSpace color_space = ColorSpace::Srgb;

  // Clamps the node, at position `node_index` of its graph, to values the filter code can draw:
  // Flood colour channels and Opacity to [0, 1], blur radii (Blur, DropShadow) to at most 300,
  // a NaN taking the upper bound. An input naming this node, a later node or no node (only
  // earlier nodes have outputs to read) becomes Source, with a warning.
  void sanitize(uint64_t node_index);

  VX_API_RECORD(FilterPrimitive, kind, color_space)
};

// Sanitises every node of a graph in order.
void sanitize_filter_primitives(std::span<FilterPrimitive> primitives);

// The transfer function of one colour channel, and the values it reads.
VX_API_ENUM(ComponentTransferFuncType, Identity,
            Table,     // all values
            Discrete,  // all values
            Linear,    // slope, intercept
            Gamma)     // amplitude, exponent, offset

// The transfer functions of one component-transfer filter, channels red, green, blue, alpha.
struct FilterData {
  ComponentTransferFuncType func_r_type = ComponentTransferFuncType::Identity;
  std::vector<float> r_values;
  ComponentTransferFuncType func_g_type = ComponentTransferFuncType::Identity;
  std::vector<float> g_values;
  ComponentTransferFuncType func_b_type = ComponentTransferFuncType::Identity;
  std::vector<float> b_values;
  ComponentTransferFuncType func_a_type = ComponentTransferFuncType::Identity;
  std::vector<float> a_values;

  // A copy in which every channel with fewer values than its function needs (Table, Discrete
  // and Identity one, Linear two, Gamma three) is Identity with no values.
  FilterData sanitize() const;
  // All four functions Identity, whatever the values.
  bool is_identity() const;

  bool operator==(const FilterData&) const = default;
  void debug_fmt(vexil::DebugOut& out) const;
};

static_assert(bytewise::max_size_of<FilterPrimitiveInput> == 9);
static_assert(bytewise::max_size_of<CompositeOperator> == 17);
static_assert(bytewise::max_size_of<FilterOp> == 81);
static_assert(bytewise::max_size_of<FilterPrimitive> == 91);
static_assert(bytewise::max_size_of<ComponentTransferFuncType> == 1);

}  // namespace vexil::api
