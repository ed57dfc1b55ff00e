/*
 * Encodes the transfer functions of a filter's four channels as blocks of four floats for the GPU
 * cache. `update` asks the cache for a request and, if it gets one, the channels are pushed
 * through it in the order r, g, b, a. Block counts vary by function: none for identity, one for
 * linear or gamma, and a full lookup table for the tabulated kinds.
 */
#include "vexil/src/filterdata.h"

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "base/fatal.h"

namespace vexil {

namespace {

// The 256 entries of a tabulated channel; `entry(e, c)` gives entry e at c = e / 255 for every
// entry but the last, which is always the last value.
template <typename Entry>
void push_table(std::span<const float> values, GpuDataRequest& request, Entry&& entry) {
  // `back()` needs at least one value, and `size() - 1` in the callers' lambdas would wrap around
  // on an empty list.
  if (values.empty()) fatal("assertion failed: values.len() > 0");
  std::array<float, kComponentTransferTableSize> table{};
  for (size_t e = 0; e < table.size(); ++e) {
    // At c = 1 both lambdas would compute an index past their checked range, so the last entry is
    // set directly. A single value has no neighbour to interpolate towards.
    if (values.size() == 1 || e == table.size() - 1) {
      table[e] = values.back();
    } else {
      table[e] = entry(static_cast<float>(e) / 255.0f);
    }
  }
  // Four entries share a block, so 256 entries make 64 blocks; the table size must stay a multiple
  // of four.
  for (size_t i = 0; i < table.size(); i += 4) {
    request.push(std::array<float, 4>{table[i], table[i + 1], table[i + 2], table[i + 3]});
  }
}

}  // namespace

void push_component_transfer_data(const SFilterDataComponent& component, GpuDataRequest& request) {
  using C = SFilterDataComponent;
  std::visit(
      [&request](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, C::Identity>) {
          // Nothing: the shader knows the channel's function type from the filter.
        } else if constexpr (std::is_same_v<F, C::Linear>) {
          request.push(std::array<float, 4>{f.slope, f.intercept, 0, 0});
        } else if constexpr (std::is_same_v<F, C::Gamma>) {
          request.push(std::array<float, 4>{f.amplitude, f.exponent, f.offset, 0});
        } else if constexpr (std::is_same_v<F, C::Table>) {
          const std::span<const float> v(f.values);
          // Interpolates linearly between neighbouring values. With values 0, 1, 0, entry 51 has c
          // = 0.2 and m * c = 0.4, so k = 0 and the result is 0.4.
          push_table(v, request, [v](float c) {
            const float m = static_cast<float>(v.size() - 1);
            const float k = std::floor(m * c);
            const size_t ku = static_cast<size_t>(k);
            if (!(ku < v.size() - 1)) fatal("assertion failed: ku < values.len() - 1");
            return v[ku] + (c * m - k) * (v[ku + 1] - v[ku]);
          });
        } else {
          static_assert(std::is_same_v<F, C::Discrete>);
          const std::span<const float> v(f.values);
          // Picks a step without interpolating: with four values, entry 102 has c = 0.4, 4 * c =
          // 1.6, and so takes `v[1]`.
          push_table(v, request, [v](float c) {
            const size_t k = static_cast<size_t>(std::floor(static_cast<float>(v.size()) * c));
            if (!(k < v.size())) fatal("assertion failed: k < values.len()");
            return v[k];
          });
        }
      },
      component.value);
}

// The channels lie back to back with no stored offsets, so a reader must derive each start from
// the function types before it.
void write_filter_data(const SFilterData& data, GpuDataRequest request) {
  push_component_transfer_data(data.r_func, request);
  push_component_transfer_data(data.g_func, request);
  push_component_transfer_data(data.b_func, request);
  push_component_transfer_data(data.a_func, request);
  if (data.is_identity()) fatal("assertion failed: !self.is_identity()");
  // The request commits as it goes out of scope.
}

void SFilterDataTemplate::update(GpuCache& gpu_cache) {
  // Without a request nothing is encoded.
  if (std::optional<GpuDataRequest> request = gpu_cache.request(gpu_cache_handle)) {
    write_filter_data(data, std::move(*request));
  }
}

}  // namespace vexil
