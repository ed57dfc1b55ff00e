// The transfer functions of a component-transfer filter in interned form, and their key
// ("Interned filter data"). Values compare and hash by bit pattern, as every interning key does
// (prim_store/prim_key.h).
#pragma once

#include <array>
#include <span>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "vexil/src/intern.h"
#include "vexil_api/src/filter.h"

namespace vexil {

// One channel's function; the tags are the shaders' (0 identity to 4 gamma).
struct SFilterDataComponent {
  struct Identity {
    constexpr bool operator==(const Identity&) const = default;
    void hash(Hasher&) const {}
  };
  struct Table {
    std::vector<float> values;
    bool operator==(const Table& o) const;
    VX_HASH_FIELDS(values)
  };
  struct Discrete {
    std::vector<float> values;
    bool operator==(const Discrete& o) const;
    VX_HASH_FIELDS(values)
  };
  struct Linear {
    float slope = 0;
    float intercept = 0;
    bool operator==(const Linear& o) const;
    VX_HASH_FIELDS(slope, intercept)
  };
  struct Gamma {
    float amplitude = 0;
    float exponent = 0;
    float offset = 0;
    bool operator==(const Gamma& o) const;
    VX_HASH_FIELDS(amplitude, exponent, offset)
  };

  std::variant<Identity, Table, Discrete, Linear, Gamma> value;

  // Table and Discrete copy the values; Linear reads two and Gamma three (fewer is fatal: the
  // caller passes sanitised filter data); any other type is Identity.
  static SFilterDataComponent from_functype_values(api::ComponentTransferFuncType func_type,
                                                   std::span<const float> values);

  uint32_t tag() const { return static_cast<uint32_t>(value.index()); }

  bool operator==(const SFilterDataComponent&) const = default;
  void hash(Hasher& h) const {
    vx_hash(h, value.index());
    std::visit([&h](const auto& v) { vx_hash(h, v); }, value);
  }
};

// The four channels' functions: red, green, blue, alpha.
struct SFilterData {
  SFilterDataComponent r_func;
  SFilterDataComponent g_func;
  SFilterDataComponent b_func;
  SFilterDataComponent a_func;

  // From filter data that went through `FilterData::sanitize`.
  static SFilterData from(const api::FilterData& data);
  // All four functions are Identity.
  bool is_identity() const;

  bool operator==(const SFilterData&) const = default;
  VX_HASH_FIELDS(r_func, g_func, b_func, a_func)
};

struct SFilterDataKey {
  SFilterData data;

  bool operator==(const SFilterDataKey&) const = default;
  VX_HASH_FIELDS(data)
};

struct FilterDataIntern {
  using Key = SFilterDataKey;
  using LocalData = NoLocalData;
};
using FilterDataHandle = InternHandle<FilterDataIntern>;

}  // namespace vexil
