// Display lists of random content from a fixed seed: every item kind with every auxiliary array
// its kind owns, each field drawn at random over its whole range (any float but NaN, every
// enumeration value, optional values present and absent, every alternative of a union). Used to
// pin the list format and to compare the ways a list can be written.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bytewise/src/codec.h"
#include "geom/geom.h"
#include "vexil_api/src/display_item.h"
#include "vexil_api/src/display_list.h"
#include "vexil_api/src/filter.h"

namespace vexil::test {

// splitmix64: a small generator whose sequence is the same on every platform.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return next() % n; }
  bool coin() { return (next() & 1) != 0; }

 private:
  uint64_t state_;
};

namespace random_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsBinding : std::false_type {};
template <typename T>
struct IsBinding<api::PropertyBinding<T>> : std::true_type {};

// Calls f(std::integral_constant<size_t, i>) for a run-time i below N.
template <size_t N, typename F>
void with_index(size_t i, F&& f) {
  [&]<size_t... Is>(std::index_sequence<Is...>) {
    ((i == Is ? (f(std::integral_constant<size_t, Is>{}), 0) : 0), ...);
  }
  (std::make_index_sequence<N>{});
}

}  // namespace random_detail

template <typename T>
void randomize(T& value, SeededRandom& rng);

struct RandomizeFields {
  SeededRandom& rng;
  template <typename... Fs>
  void operator()(Fs&... fields) const {
    (randomize(fields, rng), ...);
  }
};

template <typename T, typename U>
void randomize(geom::Point2D<T, U>& p, SeededRandom& rng) {
  randomize(p.x, rng);
  randomize(p.y, rng);
}
template <typename T, typename U>
void randomize(geom::Vector2D<T, U>& v, SeededRandom& rng) {
  randomize(v.x, rng);
  randomize(v.y, rng);
}
template <typename T, typename U>
void randomize(geom::Size2D<T, U>& s, SeededRandom& rng) {
  randomize(s.width, rng);
  randomize(s.height, rng);
}
template <typename T, typename U>
void randomize(geom::Rect<T, U>& r, SeededRandom& rng) {
  randomize(r.origin, rng);
  randomize(r.size, rng);
}
template <typename T, typename U>
void randomize(geom::SideOffsets2D<T, U>& s, SeededRandom& rng) {
  for (T* v : {&s.top, &s.right, &s.bottom, &s.left}) randomize(*v, rng);
}
template <typename T, typename Src, typename Dst>
void randomize(geom::Transform3D<T, Src, Dst>& m, SeededRandom& rng) {
  for (T* v : {&m.m11, &m.m12, &m.m13, &m.m14, &m.m21, &m.m22, &m.m23, &m.m24, &m.m31, &m.m32,
               &m.m33, &m.m34, &m.m41, &m.m42, &m.m43, &m.m44})
    randomize(*v, rng);
}

template <typename T>
void randomize(T& value, SeededRandom& rng) {
  using namespace random_detail;
  if constexpr (std::is_same_v<T, bool>) {
    value = rng.coin();
  } else if constexpr (std::is_same_v<T, float>) {
    do {
      value = std::bit_cast<float>(static_cast<uint32_t>(rng.next()));
    } while (std::isnan(value));
  } else if constexpr (std::is_integral_v<T>) {
    value = static_cast<T>(rng.next());
  } else if constexpr (bytewise::CodecEnum<T>) {
    value = static_cast<T>(rng.below(bytewise::Codec<T>::kInfo.max_tag + 1));
  } else if constexpr (IsOptional<T>::value) {
    if (rng.coin()) {
      value.emplace();
      randomize(*value, rng);
    } else {
      value.reset();
    }
  } else if constexpr (IsVariant<T>::value) {
    with_index<std::variant_size_v<T>>(rng.below(std::variant_size_v<T>), [&](auto i) {
      randomize(value.template emplace<decltype(i)::value>(), rng);
    });
  } else if constexpr (IsArray<T>::value) {
    for (auto& e : value) randomize(e, rng);
  } else if constexpr (IsBinding<T>::value) {
    value.kind = rng.coin() ? T::Kind::Binding : T::Kind::Value;
    value.id = {};
    if (value.is_binding()) randomize(value.id, rng);
    randomize(value.value, rng);
  } else if constexpr (std::is_empty_v<T>) {
    // a field-less alternative
  } else {
    value.bytewise_fields(RandomizeFields{rng});
  }
}

template <typename T>
T random_value(SeededRandom& rng) {
  T value{};
  randomize(value, rng);
  return value;
}

template <typename T>
std::vector<T> random_vector(SeededRandom& rng, size_t max_len) {
  std::vector<T> out(rng.below(max_len + 1));
  for (T& e : out) randomize(e, rng);
  return out;
}

// `per_kind` items of each of the 28 kinds, in a shuffled order, each kind that owns arrays
// followed by random ones (from empty to `max_array_len` elements; a SetFilterData's five arrays
// each drawn on its own length).
api::BuiltDisplayList random_every_kind_list(uint64_t seed, int per_kind, size_t max_array_len);

// Writes the list again with the test writer, item by item, from what the iterator reads back
// (every item with `next_raw`, its arrays decoded element by element): a list whose bytes are
// the same is one that the reader and the generic encoder agree on exactly.
bytewise::Bytes rewrite_from_reading(const api::BuiltDisplayList& list);

}  // namespace vexil::test
