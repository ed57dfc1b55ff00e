/*
 * Checks the engine's hash against a small model of its rule, so that a change to the hash values
 * shows up here. The tests also pin which words each kind of value feeds in, and use the hash in a
 * map.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <vector>

namespace vexil {
namespace {

constexpr uint64_t kK = 0x517cc1b727220a95ULL;
// One word of input: rotate, xor, multiply modulo 2^64. Hashing starts from state 0.
uint64_t step(uint64_t state, uint64_t word) { return (std::rotl(state, 5) ^ word) * kK; }

struct Key {
  uint32_t ns;
  uint32_t id;
  VX_HASH_FIELDS(ns, id)
  bool operator==(const Key&) const = default;
};

TEST(Hash, FixedKeyMatchesTheRuleByHand) {
  // Two words: 1 then 2. 0 rotated is 0, so the first step is 1 * K.
  uint64_t expected = step(step(0, 1), 2);
  EXPECT_EQ(expected, (((kK << 5) | (kK >> 59)) ^ 2) * kK);
  EXPECT_EQ(hash_of(Key{1, 2}), expected);
}

TEST(Hash, WideningFloatsOptionalsAndLists) {
  // Signed values are sign-extended, so -1 becomes a word of all ones.
  EXPECT_EQ(hash_of(int8_t{-1}), step(0, ~uint64_t{0}));
  EXPECT_EQ(hash_of(1.5f), step(0, std::bit_cast<uint32_t>(1.5f)));
  EXPECT_EQ(hash_of(std::optional<uint32_t>{}), step(0, 0));
  // A present optional feeds a 1 before its value; an absent one feeds a single 0.
  EXPECT_EQ(hash_of(std::optional<uint32_t>{9}), step(step(0, 1), 9));
  // The length, 2, goes in before the elements.
  EXPECT_EQ(hash_of(std::vector<uint16_t>{4, 5}), step(step(step(0, 2), 4), 5));
}

TEST(Hash, MapUsesTheEngineHash) {
  HashMap<Key, int> map;
  map[Key{1, 2}] = 3;
  EXPECT_EQ(map.at(Key{1, 2}), 3);
  EXPECT_FALSE(map.contains(Key{2, 1}));
}

}  // namespace
}  // namespace vexil
