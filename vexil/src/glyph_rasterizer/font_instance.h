// Font instances: what the host declared for an instance (`FontInstanceBase`, shared), one font
// at one device size and transform as text runs and the glyph cache key it (`FontInstance`), and
// the map of declared instances that the render backend writes and scene building reads.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/debug_form.h"
#include "base/hash.h"
#include "vexil_api/src/color.h"
#include "vexil_api/src/font.h"
#include "vexil_api/src/units.h"

namespace vexil {

// The glyph transform into device space: (x, y) maps to
// (scale_x·x + skew_x·y, skew_y·x + scale_y·y), y pointing down. Compared by bit pattern, the
// way it hashes.
struct FontTransform {
  float scale_x = 1;
  float skew_x = 0;
  float skew_y = 0;
  float scale_y = 1;

  static constexpr FontTransform identity() { return {}; }

  constexpr bool operator==(const FontTransform& o) const {
    auto same = [](float a, float b) {
      return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    };
    return same(scale_x, o.scale_x) && same(skew_x, o.skew_x) && same(skew_y, o.skew_y) &&
           same(scale_y, o.scale_y);
  }
  VX_HASH_FIELDS(scale_x, skew_x, skew_y, scale_y)
};

// Made once per added font instance and shared by every `FontInstance` derived from it.
struct FontInstanceBase {
  api::FontInstanceKey instance_key;
  api::FontKey font_key;
  api::Px60 size = 0;  // the declared size
  api::ColorU bg_color;
  api::FontRenderMode render_mode = api::FontRenderMode::Subpixel;
  uint32_t flags = 0;
  api::SyntheticItalics synthetic_italics;
  std::optional<uint32_t> platform_options;
  std::vector<api::FontVariation> variations;

  bool operator==(const FontInstanceBase&) const = default;
};

// One font at one size and style.
struct FontInstance {
  std::shared_ptr<const FontInstanceBase> base;
  FontTransform transform;
  api::FontRenderMode render_mode = api::FontRenderMode::Subpixel;
  uint32_t flags = 0;
  api::ColorU color;
  api::Px60 size = 0;  // device size

  // The bases are equal when they are one shared record or hold equal fields; the transform
  // compares by bit pattern.
  bool operator==(const FontInstance& o) const {
    const bool same_base = base == o.base || (base && o.base && *base == *o.base);
    return same_base && transform == o.transform && render_mode == o.render_mode &&
           flags == o.flags && color == o.color && size == o.size;
  }
  // Through the base's identifying key: equal bases have equal keys.
  void hash(Hasher& h) const {
    vx_hash_all(h, base ? base->instance_key : api::FontInstanceKey{}, transform, render_mode,
                flags, color, size);
  }
};

using FontInstanceMap = HashMap<api::FontInstanceKey, std::shared_ptr<const FontInstanceBase>>;

// The declared font instances of the render backend, behind a reader-writer lock. Copies share
// one map: the backend writes it, scene building reads it.
class SharedFontInstanceMap {
 public:
  SharedFontInstanceMap() : state_(std::make_shared<State>()) {}

  // The instance declared for `key`, if any, read under the read lock.
  std::shared_ptr<const FontInstanceBase> get(const api::FontInstanceKey& key) const {
    std::shared_lock lock(state_->mutex);
    auto it = state_->map.find(key);
    return it != state_->map.end() ? it->second : nullptr;
  }
  // Runs `read(const FontInstanceMap&)` under the read lock.
  template <typename F>
  decltype(auto) read(F&& read) const {
    std::shared_lock lock(state_->mutex);
    return std::forward<F>(read)(std::as_const(state_->map));
  }
  // Runs `write(FontInstanceMap&)` under the write lock.
  template <typename F>
  decltype(auto) write(F&& write) {
    std::unique_lock lock(state_->mutex);
    return std::forward<F>(write)(state_->map);
  }

 private:
  struct State {
    mutable std::shared_mutex mutex;
    FontInstanceMap map;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexil
