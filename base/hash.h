// The engine's hash for maps keyed by identifiers, keys and cache keys: one step per 64-bit word,
// state = rotate_left(state, 5) ^ word; state *= 0x517cc1b727220a95.
//
// A type takes part by providing `void vx_hash(vexil::Hasher&, const T&)` found by ADL (or a
// member `void hash(vexil::Hasher&) const`). Integers and enum tags are widened to 64 bits, f32 is
// hashed by bit pattern, an optional as its tag then its contents, a list as its length then its
// elements.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <bit>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexil {

class Hasher {
 public:
  static constexpr uint64_t kSeed = 0x517cc1b727220a95ULL;

  constexpr void write_u64(uint64_t word) { state_ = (std::rotl(state_, 5) ^ word) * kSeed; }
  constexpr uint64_t finish() const { return state_; }

 private:
  uint64_t state_ = 0;
};

template <typename T>
concept HasMemberHash = requires(const T& t, Hasher& h) {
  t.hash(h);
};

template <typename T>
requires std::is_integral_v<T>
constexpr void vx_hash(Hasher& h, T value) {
  if constexpr (std::is_signed_v<T>)
    h.write_u64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  else
    h.write_u64(static_cast<uint64_t>(value));
}

template <typename T>
requires std::is_enum_v<T>
constexpr void vx_hash(Hasher& h, T value) {
  vx_hash(h, static_cast<std::underlying_type_t<T>>(value));
}

inline void vx_hash(Hasher& h, float value) { h.write_u64(std::bit_cast<uint32_t>(value)); }
inline void vx_hash(Hasher& h, double value) { h.write_u64(std::bit_cast<uint64_t>(value)); }

template <HasMemberHash T>
void vx_hash(Hasher& h, const T& value) {
  value.hash(h);
}

template <typename T>
void vx_hash(Hasher& h, const std::optional<T>& value) {
  vx_hash(h, static_cast<uint64_t>(value.has_value()));
  if (value) vx_hash(h, *value);
}

template <typename T>
void vx_hash(Hasher& h, std::span<const T> values) {
  vx_hash(h, static_cast<uint64_t>(values.size()));
  for (const auto& v : values) vx_hash(h, v);
}

template <typename T>
void vx_hash(Hasher& h, const std::vector<T>& values) {
  vx_hash(h, std::span<const T>(values));
}

inline void vx_hash(Hasher& h, std::string_view s) {
  vx_hash(h, static_cast<uint64_t>(s.size()));
  for (unsigned char c : s) vx_hash(h, c);
}
inline void vx_hash(Hasher& h, const std::string& s) { vx_hash(h, std::string_view(s)); }

template <typename A, typename B>
void vx_hash(Hasher& h, const std::pair<A, B>& p) {
  vx_hash(h, p.first);
  vx_hash(h, p.second);
}

// Hashes several values in order into one state.
template <typename... Ts>
void vx_hash_all(Hasher& h, const Ts&... values) {
  (vx_hash(h, values), ...);
}

template <typename T>
uint64_t hash_of(const T& value) {
  Hasher h;
  vx_hash(h, value);
  return h.finish();
}

// The engine's hash, finished with splitmix64's mixer for the tables: the hash's low bits depend
// only on the low bits of what was written, while the tables probe with those bits, so keys that
// differ only in high bits (integral floats, packed coordinates, shifted ids) would all collide.
template <typename T>
struct VxHash {
  size_t operator()(const T& value) const {
    uint64_t h = hash_of(value);
    h = (h ^ (h >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d0'49bb'1331'11ebULL;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// Maps and sets keyed by identifiers, keys and cache keys. Their iteration order is not stable:
// code whose output order is visible must sort or keep its own order.
template <typename K, typename V>
using HashMap = absl::flat_hash_map<K, V, VxHash<K>>;
template <typename K>
using HashSet = absl::flat_hash_set<K, VxHash<K>>;

}  // namespace vexil

// Declares a member hash over the listed fields, in order.
#define VX_HASH_FIELDS(...) \
  void hash(::vexil::Hasher& vx_h_) const { ::vexil::vx_hash_all(vx_h_, __VA_ARGS__); }
