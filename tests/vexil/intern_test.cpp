#include "vexil/src/intern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/death/exact_text.h"
#include "tests/support/random/xorshift.h"

namespace vexil {
namespace {

// A small kind: a number as key, the number of the item that first interned it as local data.
struct TestKey {
  int value = 0;
  bool operator==(const TestKey&) const = default;
  VX_HASH_FIELDS(value)
};
struct TestIntern {
  using Key = TestKey;
  using LocalData = int;
};
struct TestTemplate {
  int value = 0;
  static TestTemplate from(TestKey key) { return {key.value * 10}; }
};
using TestInterner = Interner<TestIntern>;
using TestStore = DataStore<TestIntern, TestTemplate>;
using Handle = InternHandle<TestIntern>;

Handle intern(TestInterner& interner, int value, int local = 0) {
  return interner.intern(TestKey{value}, [local] { return local; });
}

std::vector<InternUpdate> inserts(std::initializer_list<uint64_t> indices) {
  std::vector<InternUpdate> out;
  for (uint64_t i : indices) out.push_back({i, InternUpdateKind::Insert});
  return out;
}

// Ends `count` builds without interning anything; returns the last build's list.
InternUpdateList<TestKey> end_builds(TestInterner& interner, int count) {
  InternUpdateList<TestKey> last;
  for (int i = 0; i < count; ++i) last = interner.end_frame_and_get_pending_updates();
  return last;
}

TEST(InternerTest, TheSameKeyTwiceInOneBuildIsOneInsertWithOneSlotAndUid) {
  TestInterner interner;
  int calls = 0;
  auto make = [&calls] { return ++calls; };
  const Handle a = interner.intern(TestKey{7}, make);
  const Handle b = interner.intern(TestKey{7}, make);
  const Handle other = interner.intern(TestKey{8}, make);

  EXPECT_EQ(a, b);
  EXPECT_EQ(calls, 2);  // once per new key
  EXPECT_EQ(interner[a], 1);
  EXPECT_EQ(other.index, 1u);
  EXPECT_NE(other.uid, a.uid);

  InternUpdateList<TestKey> list = interner.end_frame_and_get_pending_updates();
  EXPECT_EQ(list.updates, inserts({0, 1}));
  ASSERT_EQ(list.keys.size(), 2u);
  EXPECT_EQ(list.keys[0].value, 7);
  EXPECT_EQ(list.keys[1].value, 8);
  // The pending lists keep room for the next build of the same size.
  EXPECT_TRUE(interner.pending().updates.empty());
  EXPECT_EQ(interner.pending().updates.capacity(), 2u + 8u);
  EXPECT_EQ(interner.pending().keys.capacity(), 2u + 8u);
}

TEST(InternerTest, ABuildWithoutKeysAdvancesTheEpochAndHandsOverEmptyLists) {
  TestInterner interner;
  EXPECT_EQ(interner.current_epoch(), 1u);
  InternUpdateList<TestKey> list = interner.end_frame_and_get_pending_updates();
  EXPECT_TRUE(list.updates.empty());
  EXPECT_TRUE(list.keys.empty());
  EXPECT_EQ(interner.current_epoch(), 2u);

  // A later intern carries the build's epoch.
  EXPECT_EQ(intern(interner, 1).epoch, 2u);
}

TEST(InternerTest, AKeyOfBuildOneIsPresentAfterBuildElevenAndRemovedAtTheEndOfBuildTwelve) {
  TestInterner interner;
  const Handle first = intern(interner, 5);
  // Builds 1 to 11 end with the key still present.
  for (int build = 1; build <= 11; ++build) {
    InternUpdateList<TestKey> list = interner.end_frame_and_get_pending_updates();
    EXPECT_EQ(list.updates.size(), build == 1 ? 1u : 0u) << build;
    EXPECT_EQ(interner.map().size(), 1u) << build;
  }
  // Build 12 evicts it: a list of Removes only.
  InternUpdateList<TestKey> list = interner.end_frame_and_get_pending_updates();
  EXPECT_EQ(list.updates, (std::vector<InternUpdate>{{0, InternUpdateKind::Remove}}));
  EXPECT_TRUE(list.keys.empty());
  EXPECT_TRUE(interner.map().empty());

  // Interned again: the freed slot, a new occupation.
  const Handle again = intern(interner, 5);
  EXPECT_EQ(again.index, first.index);
  EXPECT_NE(again.uid, first.uid);
}

TEST(InternerTest, InterningAgainKeepsAKeyAlive) {
  TestInterner interner;
  const Handle first = intern(interner, 5);
  end_builds(interner, 11);
  EXPECT_EQ(intern(interner, 5), (Handle{first.index, 12, first.uid}));
  end_builds(interner, 11);
  EXPECT_EQ(interner.map().size(), 1u);
  // Removed at the end of the build with epoch 12 + 11.
  EXPECT_EQ(end_builds(interner, 1).updates.size(), 1u);
}

TEST(InternerTest, FreedSlotsAreHandedOutLastFreedFirstBeforeNewSlots) {
  TestInterner interner;
  intern(interner, 1);  // slot 0
  end_builds(interner, 1);
  intern(interner, 2);  // slot 1, one build younger
  end_builds(interner, 10);
  // End of build 12: key 1 evicted (slot 0 freed); end of build 13: key 2 (slot 1).
  EXPECT_EQ(end_builds(interner, 1).updates,
            (std::vector<InternUpdate>{{0, InternUpdateKind::Remove}}));
  EXPECT_EQ(end_builds(interner, 1).updates,
            (std::vector<InternUpdate>{{1, InternUpdateKind::Remove}}));

  EXPECT_EQ(intern(interner, 10, 100).index, 1u);
  EXPECT_EQ(intern(interner, 11, 110).index, 0u);
  EXPECT_EQ(intern(interner, 12, 120).index, 2u);
  // The new occupants' local data replaced the old records.
  EXPECT_EQ(interner.local_data(), (std::vector<int>{110, 100, 120}));
}

// Against a plain model of the rule (a key goes at the end of the build whose epoch is more than
// the eviction age past the build that last interned it), over random builds that intern keys
// again at every distance from their last build, empty builds included: each build's Removes and
// the handles of known keys match the model.
TEST(InternerTest, EvictionMatchesThePlainRuleOverRandomBuilds) {
  TestInterner interner;
  std::map<int, uint64_t> last_epoch;  // the model: key -> epoch of its last build
  std::map<int, uint32_t> slot_of;
  test::XorShift64 rng;
  auto next = [&rng](uint64_t n) { return rng.below(n); };
  for (uint64_t epoch = 1; epoch <= 400; ++epoch) {
    // A build interns a few keys of a small range, so that keys come back after every gap.
    const uint64_t count = next(4) == 0 ? 0 : next(12);
    for (uint64_t i = 0; i < count; ++i) {
      const int key = static_cast<int>(next(40));
      const Handle handle = intern(interner, key);
      EXPECT_EQ(handle.epoch, epoch);
      if (auto it = slot_of.find(key); it != slot_of.end()) {
        EXPECT_EQ(handle.index, it->second);
      }
      slot_of[key] = handle.index;
      last_epoch[key] = epoch;
    }
    std::vector<uint64_t> expected;
    for (auto it = last_epoch.begin(); it != last_epoch.end();) {
      if (it->second + kInternEvictionAge < epoch) {
        expected.push_back(slot_of.at(it->first));
        slot_of.erase(it->first);
        it = last_epoch.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<uint64_t> removed;
    for (const InternUpdate& update : interner.end_frame_and_get_pending_updates().updates) {
      if (update.kind == InternUpdateKind::Remove) removed.push_back(update.index);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(removed.begin(), removed.end());
    ASSERT_EQ(removed, expected) << "build " << epoch;
    ASSERT_EQ(interner.map().size(), last_epoch.size()) << "build " << epoch;
  }
}

// Keys whose hashes fall into 64 values, so that the index holds long runs of equal hashes
// and removals in the middle of them.
struct CollidingKey {
  int value = 0;
  bool operator==(const CollidingKey&) const = default;
  void hash(Hasher& h) const { vx_hash(h, value % 64); }
};
struct CollidingIntern {
  using Key = CollidingKey;
  using LocalData = int;
};

// Against a plain model (a map from key to slot, uid and last epoch; freed slots reused last
// freed first; a build's evictions freed in slot order), over builds that intern the last
// build's keys again in order, with keys left out and new ones put in, the keys of the build
// before in its order, and keys at random: every handle, every build's updates and the
// interner's keys match the model. Both a well spread hash and a colliding one.
template <typename Kind>
void check_interner_against_model(uint64_t seed) {
  using Key = typename Kind::Key;
  struct Entry {
    uint32_t slot;
    InternUid uid;
    uint64_t epoch;
  };
  Interner<Kind> interner;
  std::map<int, Entry> model;
  std::vector<uint32_t> free_slots;
  uint32_t next_slot = 0;
  std::vector<int> builds[2];  // the last build's keys and the one's before, in order
  test::XorShift64 rng(seed);
  for (uint64_t epoch = 1; epoch <= 120; ++epoch) {
    std::vector<int> keys;
    switch (rng.below(4)) {
      case 0:
      case 1:
        for (int key : builds[0]) {
          if (rng.below(8) != 0) keys.push_back(key);
          if (rng.below(8) == 0) keys.push_back(static_cast<int>(rng.below(3000)));
        }
        break;
      case 2: keys = builds[1]; break;
      default:
        for (uint64_t i = rng.below(400); i > 0; --i)
          keys.push_back(static_cast<int>(rng.below(3000)));
        break;
    }
    if (keys.empty()) {
      for (int i = 0; i < 300; ++i) keys.push_back(static_cast<int>(rng.below(3000)));
    }
    std::vector<InternUpdate> expected;
    std::vector<Key> expected_keys;
    for (int key : keys) {
      const auto handle = interner.intern(Key{key}, [key] { return key; });
      auto it = model.find(key);
      if (it == model.end()) {
        uint32_t slot;
        if (!free_slots.empty()) {
          slot = free_slots.back();
          free_slots.pop_back();
        } else {
          slot = next_slot++;
        }
        it = model.emplace(key, Entry{slot, handle.uid, epoch}).first;
        expected.push_back({slot, InternUpdateKind::Insert});
        expected_keys.push_back(Key{key});
      }
      it->second.epoch = epoch;
      ASSERT_EQ(handle.index, it->second.slot) << "build " << epoch << " key " << key;
      ASSERT_EQ(handle.uid, it->second.uid) << "build " << epoch << " key " << key;
      ASSERT_EQ(handle.epoch, epoch);
      ASSERT_EQ(interner[handle], key);
    }
    std::vector<uint32_t> evicted;
    for (auto it = model.begin(); it != model.end();) {
      if (it->second.epoch + kInternEvictionAge < epoch) {
        evicted.push_back(it->second.slot);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(evicted.begin(), evicted.end());
    for (uint32_t slot : evicted) {
      free_slots.push_back(slot);
      expected.push_back({slot, InternUpdateKind::Remove});
    }
    const InternUpdateList<Key> list = interner.end_frame_and_get_pending_updates();
    ASSERT_EQ(list.updates, expected) << "build " << epoch;
    ASSERT_EQ(list.keys, expected_keys) << "build " << epoch;
    ASSERT_EQ(interner.map().size(), model.size());
    for (const auto& [key, handle] : interner.map()) {
      auto it = model.find(key.value);
      ASSERT_NE(it, model.end()) << key.value;
      EXPECT_EQ(handle.index, it->second.slot);
      EXPECT_EQ(interner.map().at(key).uid, it->second.uid);
    }
    builds[1] = std::move(builds[0]);
    builds[0] = std::move(keys);
  }
}

TEST(InternerTest, RepeatedShiftedAlternatingAndRandomBuildsMatchThePlainModel) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    check_interner_against_model<TestIntern>(seed);
    check_interner_against_model<CollidingIntern>(seed);
  }
}

TEST(InternerTest, UidsAreDistinctAcrossThreads) {
  constexpr int kKeys = 2000;
  std::vector<InternUid> uids[2];
  auto run = [](std::vector<InternUid>* out) {
    TestInterner interner;
    for (int i = 0; i < kKeys; ++i) out->push_back(intern(interner, i).uid);
  };
  std::thread a(run, &uids[0]);
  std::thread b(run, &uids[1]);
  a.join();
  b.join();
  std::set<InternUid> all(uids[0].begin(), uids[0].end());
  all.insert(uids[1].begin(), uids[1].end());
  EXPECT_EQ(all.size(), 2u * kKeys);
}

TEST(InternerTest, AKindWithoutLocalDataStillNumbersItsSlots) {
  struct NoDataIntern {
    using Key = TestKey;
    using LocalData = NoLocalData;
  };
  Interner<NoDataIntern> interner;
  EXPECT_EQ(interner.intern(TestKey{1}, [] { return NoLocalData{}; }).index, 0u);
  EXPECT_EQ(interner.intern(TestKey{2}, [] { return NoLocalData{}; }).index, 1u);
}

TEST(DataStoreTest, AppliesInsertsAndRemovesAndCountsEmptySlots) {
  TestInterner interner;
  TestStore store;
  ResourceProfileCounter counter("Interned test items");

  const Handle a = intern(interner, 1);
  const Handle b = intern(interner, 2);
  store.apply_updates(interner.end_frame_and_get_pending_updates(), counter);
  EXPECT_EQ(store[a].value, 10);
  EXPECT_EQ(store[b].value, 20);
  EXPECT_EQ(counter.count, 2u);
  EXPECT_EQ(counter.size, 2 * (sizeof(TestKey) + sizeof(TestTemplate)));

  // Keep b alive, let a go.
  for (int i = 0; i < 11; ++i) {
    intern(interner, 2);
    store.apply_updates(interner.end_frame_and_get_pending_updates(), counter);
  }
  EXPECT_FALSE(store.items()[a.index].has_value());
  EXPECT_EQ(counter.count, 2u);

  // The freed slot is filled in place: the length, and so the count, stays.
  const Handle c = intern(interner, 3);
  EXPECT_EQ(c.index, a.index);
  store.apply_updates(interner.end_frame_and_get_pending_updates(), counter);
  EXPECT_EQ(store[c].value, 30);
  EXPECT_EQ(store.items().size(), 2u);
  EXPECT_EQ(counter.count, 2u);
}

TEST(DataStoreTest, BrokenListsAndLookupsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    InternUpdateList<TestKey> list;
    std::string message;
  };
  const std::string beyond_end = "assertion failed: `(left == right)`\n  left: `3`,\n right: `1`";
  Case cases[] = {
      {"insert without key", {inserts({0}), {}}, "bug: an interning Insert without its key"},
      {"insert past the end", {inserts({0, 3}), {{1}, {2}}}, beyond_end},
      {"remove past the end",
       {{{0, InternUpdateKind::Insert}, {1, InternUpdateKind::Remove}}, {{1}}},
       "index out of bounds: the len is 1 but the index is 1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceProfileCounter counter("c");
    EXPECT_DEATH(TestStore().apply_updates(std::move(c.list), counter), vx_test::exact(c.message));
  }

  TestStore store;
  ResourceProfileCounter counter("c");
  store.apply_updates({{{0, InternUpdateKind::Insert}, {0, InternUpdateKind::Remove}}, {{1}}},
                      counter);
  EXPECT_DEATH(store[(Handle{0, 1, {}})], vx_test::exact("Bad datastore lookup"));
  EXPECT_DEATH(store[(Handle{1, 1, {}})],
               vx_test::exact("index out of bounds: the len is 1 but the index is 1"));
  // A slot emptied and filled again, and one filled past it, look up.
  store.apply_updates({{{0, InternUpdateKind::Insert}, {1, InternUpdateKind::Insert}}, {{2}, {3}}},
                      counter);
  EXPECT_EQ(store[(Handle{0, 1, {}})].value, 20);
  EXPECT_EQ(store[(Handle{1, 1, {}})].value, 30);
  TestInterner interner;
  EXPECT_DEATH(interner[(Handle{0, 1, {}})],
               vx_test::exact("index out of bounds: the len is 0 but the index is 0"));
}

}  // namespace
}  // namespace vexil
