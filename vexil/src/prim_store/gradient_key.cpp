/*
 * Turns display-list stops into keys for interning, keeping each offset's exact float and any
 * duplicate stops.
 */
#include "vexil/src/prim_store/gradient_key.h"

namespace vexil {

std::vector<GradientStopKey> gradient_stop_keys(std::span<const api::GradientStop> stops) {
  std::vector<GradientStopKey> keys;
  keys.reserve(stops.size());
  for (const api::GradientStop& stop : stops)
    keys.push_back({stop.offset, api::ColorU::from(stop.color)});
  return keys;
}

}  // namespace vexil
