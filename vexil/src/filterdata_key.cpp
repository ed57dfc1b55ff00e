/*
 * Turns the api's per-channel filter functions into the interned form and compares that form.
 * SFilterData::from passes red, green, blue and alpha in turn through from_functype_values, which
 * copies the channel's values into the variant alternative for its type. The defaulted comparisons
 * in the header end in the operators here, which compare floats by bits so that equality agrees
 * with the hash.
 */
#include "vexil/src/filterdata_key.h"

#include "vexil/src/prim_store/prim_key.h"

namespace vexil {

using Component = SFilterDataComponent;

bool Component::Table::operator==(const Table& o) const {
  return same_bits(std::span<const float>(values), std::span<const float>(o.values));
}
bool Component::Discrete::operator==(const Discrete& o) const {
  return same_bits(std::span<const float>(values), std::span<const float>(o.values));
}
bool Component::Linear::operator==(const Linear& o) const {
  // With bit comparison a slope of 0.0 differs from -0.0, although the two are numerically equal,
  // while a NaN matches a NaN of identical bits.
  return same_bits(slope, o.slope) && same_bits(intercept, o.intercept);
}
bool Component::Gamma::operator==(const Gamma& o) const {
  return same_bits(amplitude, o.amplitude) && same_bits(exponent, o.exponent) &&
         same_bits(offset, o.offset);
}

namespace {

float value_at(std::span<const float> values, size_t i) {
  if (i >= values.size()) fatal_index_out_of_bounds(values.size(), i);
  return values[i];
}

}  // namespace

Component Component::from_functype_values(api::ComponentTransferFuncType func_type,
                                          std::span<const float> values) {
  using Type = api::ComponentTransferFuncType;
  switch (func_type) {
    case Type::Table: return {Table{{values.begin(), values.end()}}};
    case Type::Discrete: return {Discrete{{values.begin(), values.end()}}};
    case Type::Linear: return {Linear{value_at(values, 0), value_at(values, 1)}};
    case Type::Gamma: return {Gamma{value_at(values, 0), value_at(values, 1), value_at(values, 2)}};
    case Type::Identity: break;
  }
  return {Identity{}};
}

SFilterData SFilterData::from(const api::FilterData& d) {
  return {Component::from_functype_values(d.func_r_type, d.r_values),
          Component::from_functype_values(d.func_g_type, d.g_values),
          Component::from_functype_values(d.func_b_type, d.b_values),
          Component::from_functype_values(d.func_a_type, d.a_values)};
}

// Only the kind of function counts: a Linear channel with slope 1 and intercept 0 changes nothing
// but still makes this false.
bool SFilterData::is_identity() const {
  auto identity = [](const Component& c) {
    return std::holds_alternative<Component::Identity>(c.value);
  };
  return identity(r_func) && identity(g_func) && identity(b_func) && identity(a_func);
}

}  // namespace vexil
