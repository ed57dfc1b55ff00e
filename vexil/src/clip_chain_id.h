// The index of a clip-chain node in a scene's clip store, with its two reserved values. Kept free
// of heavy includes so that primitive, picture and hit-test records can name a clip chain without
// including the clip store.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vexil {

// Position in `ClipStore::chain_links`; a chain is the path from that node to the root.
struct ClipChainId {
  uint32_t value = 0;

  // No clip chain: the parent of every chain's last node.
  static const ClipChainId NONE;
  // What an item that names no valid clip resolves to. Never an index: an instance may carry it,
  // and every walk along a chain ends at it as at NONE, so such items are built unclipped.
  static const ClipChainId INVALID;

  constexpr bool operator==(const ClipChainId&) const = default;
  constexpr auto operator<=>(const ClipChainId&) const = default;

  template <typename Hasher>
  constexpr void hash(Hasher& h) const {
    h.write_u64(value);
  }
  template <typename Out>
  void debug_fmt(Out& out) const {
    out.write("ClipChainId(" + std::to_string(value) + ")");
  }
};

inline constexpr ClipChainId ClipChainId::NONE{0xffffffffu};
inline constexpr ClipChainId ClipChainId::INVALID{0xdeadbeefu};

}  // namespace vexil
