/*
 * Checks a slot list addressed by handles, and the helpers that recycle vector buffers. Inserting
 * yields an owning handle, from which weak ones are made; freeing consumes the owner and raises
 * the slot's epoch, so older weak handles stop matching even after the slot is reused. The second
 * half checks when a recycled buffer is kept or replaced, and how vectors are emptied or extended
 * through an entry.
 */
#include "vexil/src/freelist.h"

#include <gtest/gtest.h>

#include "tests/support/death/exact_text.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vexil {
namespace {

using List = FreeList<std::string>;

// With a single owner per slot, a slot cannot be freed through a second copy. Weak handles may be
// copied freely because their epoch is checked on lookup.
static_assert(!std::is_copy_constructible_v<List::Owned>);
static_assert(std::is_copy_constructible_v<List::Weak>);

List::Owned inserted_handle(List::Upsert upsert) {
  EXPECT_TRUE(upsert.is_inserted());
  // Moved out, since an owning handle cannot be copied. std::get throws if the upsert replaced a
  // value instead.
  return std::move(std::get<List::Upsert::Inserted>(upsert.result).handle);
}

TEST(FreeListTest, UpsertThroughLiveHandleReplacesInPlace) {
  List list;
  List::Owned owned = list.insert("a");
  List::Weak weak = owned.weak();

  List::Upsert upsert = list.upsert(weak, "b");
  ASSERT_TRUE(upsert.is_replaced());
  // A replacement hands the old value back, and the existing handles stay valid because the epoch
  // does not change.
  EXPECT_EQ(std::get<List::Upsert::Replaced>(upsert.result).value, "a");
  EXPECT_EQ(list.active_count(), 1u);
  EXPECT_EQ(list.slot_count(), 1u);
  ASSERT_NE(list.get(weak), nullptr);
  EXPECT_EQ(*list.get(weak), "b");
  // An owning handle gives the value itself, while a weak one gives a pointer that may be null.
  EXPECT_EQ(list.get(owned), "b");
}

TEST(FreeListTest, UpsertThroughHandleStaleAfterFreeReusesTheSlotWithTheNewEpoch) {
  List list;
  List::Owned owned = list.insert("first");
  List::Weak old_weak = owned.weak();
  // Index 0 and epoch 1: a new slot starts at epoch 1.
  EXPECT_EQ(old_weak, (List::Weak{0, 1}));

  EXPECT_EQ(list.free(std::move(owned)), "first");
  EXPECT_EQ(list.active_count(), 0u);
  EXPECT_EQ(list.get(old_weak), nullptr);

  List::Owned again = inserted_handle(list.upsert(old_weak, "second"));
  EXPECT_EQ(again.index(), 0u);
  // Freeing moved the slot from epoch 1 to 2, which is what makes the old handle stale.
  EXPECT_EQ(again.epoch(), 2u);
  EXPECT_EQ(list.active_count(), 1u);
  EXPECT_EQ(list.slot_count(), 1u);
  // The old handle stays stale even though its slot is in use again.
  EXPECT_EQ(list.get(old_weak), nullptr);
  EXPECT_EQ(*list.get(again.weak()), "second");
}

TEST(FreeListTest, FreedSlotsAreReusedLastFreedFirstAndStaleUpsertsNeedNotGetTheirOwnSlot) {
  List list;
  List::Owned h0 = list.insert("0");
  List::Owned h1 = list.insert("1");
  List::Owned h2 = list.insert("2");
  List::Weak stale0 = h0.weak();
  list.free(std::move(h0));
  list.free(std::move(h2));

  // Slot 2 was freed last, so the stale handle of slot 0 lands there.
  List::Owned a = inserted_handle(list.upsert(stale0, "a"));
  // A stale handle serves as no hint for the slot: its index 0 is ignored and the top of the free
  // list is taken.
  EXPECT_EQ(a.index(), 2u);
  EXPECT_EQ(a.epoch(), 2u);
  List::Owned b = list.insert("b");
  EXPECT_EQ(b.index(), 0u);
  EXPECT_EQ(b.epoch(), 2u);

  // No free slot left: a stale upsert appends a slot with epoch 1.
  List::Owned c = inserted_handle(list.upsert(stale0, "c"));
  // Slots 0 to 2 are all in use again, so the list grows. The count of 4 below is h1, a, b and c.
  EXPECT_EQ(c.index(), 3u);
  EXPECT_EQ(c.epoch(), 1u);
  EXPECT_EQ(list.active_count(), 4u);
  EXPECT_EQ(*list.get(h1.weak()), "1");
}

TEST(FreeListTest, LookupsThroughUnknownHandlesFindNothing) {
  List list;
  EXPECT_EQ(list.get(List::Weak{}), nullptr);
  List::Owned owned = list.insert("x");
  EXPECT_NE(list.get(owned.weak()), nullptr);
  EXPECT_EQ(list.get(List::Weak{}), nullptr);  // epoch 0 never matches
  // An index beyond the slots is simply not found here, whereas upsert treats it as fatal.
  EXPECT_EQ(list.get(List::Weak{5, 1}), nullptr);
}

TEST(FreeListTest, HandlesHaveDebugForms) {
  List list;
  List::Owned owned = list.insert("x");
  EXPECT_EQ(debug_string(owned.weak()), "WeakHandle { index: 0, epoch: 1 }");
}

TEST(FreeListDeathTest, UpsertThroughIndexBeyondTheSlotsIsFatal) {
  List list;
  list.insert("x");
  // Index 1 is one past the only slot. The parentheses are escaped because the expected text is a
  // regular expression.
  EXPECT_DEATH(list.upsert(List::Weak{1, 1}, "y"), "index 1 out of range \\(1 slots\\)");
}

TEST(FreeListDeathTest, FreeThroughMovedFromHandleIsFatal) {
  List list;
  List::Owned owned = list.insert("x");
  List::Owned moved = std::move(owned);
  // The statement runs in a child process, so the list here keeps its value and the real owner can
  // still free it below.
  EXPECT_DEATH(list.free(std::move(owned)), "out of range");
  EXPECT_EQ(list.free(std::move(moved)), "x");
}

// A vector of `len` elements in a buffer of exactly `cap`.
std::vector<int> vec_with(size_t len, size_t cap) {
  std::vector<int> v;
  v.reserve(cap);
  v.resize(len, 7);
  // The standard lets reserve allocate more than asked, so the exact capacity that the cases rely
  // on is confirmed.
  EXPECT_EQ(v.capacity(), cap);
  return v;
}

// The spare room is (cap - len) · 100 / max(len, 16), in whole percent. Up to 200 the buffer
// stays; above that a new one of len plus 20 % is allocated. An empty vector therefore ends with
// capacity 0.
TEST(RecyclerTest, KeepsBuffersUpToThreeTimesTheUseAndReplacesLarger) {
  struct Case {
    size_t len, cap;
    bool replaced;
    size_t new_cap;
  };
  const Case table[] = {
      {0, 32, false, 32},      // extra = 32 * 100 / 16 = 200
      {0, 33, true, 0},        // extra = 206
      {100, 300, false, 300},  // extra = 200
      {100, 301, true, 120},   // extra = 201
      {10, 42, false, 42},     // below 16 elements the floor applies: 32 * 100 / 16 = 200
      {10, 43, true, 12},      // 206; replaced by 10 + 10 * 20 / 100
  };
  for (const Case& c : table) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " cap " << c.cap);
    Recycler recycler;
    std::vector<int> v = vec_with(c.len, c.cap);
    const int* buffer = v.data();
    recycler.recycle_vec(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), c.new_cap);
    EXPECT_EQ(recycler.num_allocations, c.replaced ? 1u : 0u);
    if (!c.replaced) {
      // The same address shows that the buffer was reused, not swapped for another of equal size.
      EXPECT_EQ(v.data(), buffer);
    }
  }
}

TEST(RecyclerTest, DropsElementsAndHasDebugForm) {
  Recycler recycler;
  auto shared = std::make_shared<int>(1);
  std::vector<std::shared_ptr<int>> kept(3, shared);
  std::vector<std::shared_ptr<int>> replaced;
  // One element in room for 100 gives 99 · 100 / 16 = 618, far above the limit, so this buffer is
  // replaced.
  replaced.reserve(100);
  replaced.push_back(shared);
  recycler.recycle_vec(kept);
  recycler.recycle_vec(replaced);
  // Only the local pointer is left, so both paths destroy the elements.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(debug_string(recycler), "Recycler { num_allocations: 1 }");
}

TEST(VecHelperTest, TakeAndPreallocateReturnsContentsAndLeavesRoom) {
  std::vector<int> v = {1, 2, 3, 4, 5};
  std::vector<int> taken = VecHelper::take_and_preallocate(v);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(v.empty());
  // 5 elements plus the default extra room of 8.
  EXPECT_EQ(v.capacity(), 13u);

  std::vector<int> w = {1, 2};
  VecHelper::take_and_preallocate(w, 0);
  // With an extra of 0 the new buffer has room for just as many elements as were taken.
  EXPECT_EQ(w.capacity(), 2u);
}

// With nothing to hand over, the vector keeps its buffer and the result has none, so no allocation
// is needed.
TEST(VecHelperTest, TakeAndPreallocateOfEmptyVectorKeepsItsBuffer) {
  std::vector<int> v = vec_with(0, 40);
  std::vector<int> taken = VecHelper::take_and_preallocate(v);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.capacity(), 0u);
  EXPECT_EQ(v.capacity(), 40u);
}

TEST(VecHelperTest, EntryReplacesAnElementOrAppendsAtTheEnd) {
  std::vector<std::string> v = {"a", "b"};
  auto occupied = VecHelper::entry(v, 1);
  ASSERT_TRUE(occupied.is_occupied());
  EXPECT_EQ(occupied.get(), "b");
  occupied.set("c");
  // An index equal to the length is allowed and stands for the place after the last element;
  // setting it appends.
  auto vacant = VecHelper::entry(v, 2);
  EXPECT_FALSE(vacant.is_occupied());
  vacant.set("d");
  EXPECT_EQ(v, (std::vector<std::string>{"a", "c", "d"}));
}

TEST(VecHelperTest, EntryPastTheEndIsFatal) {
  std::vector<int> v = {1};
  // Index 2 in a vector of length 1 would leave a gap, so it aborts when the entry is requested,
  // before any set.
  EXPECT_DEATH(VecHelper::entry(v, 2),
               vx_test::exact("assertion failed: `(left == right)`\n  left: `2`,\n right: `1`"));
}

}  // namespace
}  // namespace vexil
