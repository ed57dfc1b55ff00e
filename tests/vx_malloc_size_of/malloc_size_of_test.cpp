/*
 * Checks how much heap memory `size_of` reports for vectors, optionals, boxes and hash containers.
 * Most tests pass in two fake allocator queries with fixed answers, so an expected total reads as
 * a count of blocks. Both fakes log into one global record, which the fixture resets before each
 * of its tests. The last two tests stand outside the fixture: one asks the real allocator, the
 * other expects misuse to end the process.
 */
#include "vx_malloc_size_of/malloc_size_of.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/hash.h"

namespace vexil {
namespace {

// Fake allocator queries: answer a fixed size per call and remember what they were asked.
struct Calls {
  int size_of = 0;
  int enclosing = 0;
  std::vector<const void*> addresses;
};
// The fakes are free functions with no state of their own, so what they record has to live here.
Calls g_calls;

size_t fake_size_of(const void* p) {
  ++g_calls.size_of;
  g_calls.addresses.push_back(p);
  return 100;
}
size_t fake_enclosing_size_of(const void* p) {
  ++g_calls.enclosing;
  g_calls.addresses.push_back(p);
  // Differs from the 100 of the other fake, so a sum shows which query answered: 1100 is one of
  // each.
  return 1000;
}

class MallocSizeOfTest : public ::testing::Test {
 protected:
  void SetUp() override { g_calls = Calls{}; }
  MallocSizeOfOps plain{fake_size_of};
  MallocSizeOfOps enclosing{fake_size_of, fake_enclosing_size_of};
};

TEST_F(MallocSizeOfTest, AddressesAtOrBelow256AreNeverPassedToTheOperation) {
  EXPECT_EQ(plain.malloc_size_of(nullptr), 0u);
  EXPECT_EQ(plain.malloc_size_of(reinterpret_cast<const void*>(256)), 0u);
  EXPECT_EQ(g_calls.size_of, 0);
  // The fake only records the pointer and never reads through it, so a made-up address will do.
  EXPECT_EQ(plain.malloc_size_of(reinterpret_cast<const void*>(257)), 100u);
  EXPECT_EQ(g_calls.size_of, 1);
}

TEST_F(MallocSizeOfTest, EmptyVectorMeasuresZeroWithoutAskingTheAllocator) {
  std::vector<int> empty;
  EXPECT_EQ(size_of(empty, plain), 0u);
  EXPECT_EQ(g_calls.size_of, 0);
}

TEST_F(MallocSizeOfTest, VectorMeasuresItsBufferAndWhatItsElementsOwn) {
  std::vector<int> flat(10);
  // The ten ints own nothing, and the fake ignores the length: one buffer, 100.
  EXPECT_EQ(size_of(flat, plain), 100u);
  ASSERT_EQ(g_calls.addresses.size(), 1u);
  EXPECT_EQ(g_calls.addresses[0], flat.data());

  // A buffer kept after clear() is still a heap block.
  flat.clear();
  EXPECT_EQ(size_of(flat, plain), 100u);

  std::vector<std::vector<int>> nested{{1, 2}, {}, {3}};
  EXPECT_EQ(size_of(nested, plain), 300u);  // outer buffer + two non-empty inner buffers
}

TEST_F(MallocSizeOfTest, OptionalAndBoxedValues) {
  std::optional<std::vector<int>> none;
  std::optional<std::vector<int>> some(std::vector<int>{1});
  EXPECT_EQ(size_of(none, plain), 0u);
  // The optional holds the vector inline, so only the vector's buffer counts.
  EXPECT_EQ(size_of(some, plain), 100u);

  std::unique_ptr<std::vector<int>> boxed = std::make_unique<std::vector<int>>(3);
  std::unique_ptr<std::vector<int>> empty_box;
  EXPECT_EQ(size_of(boxed, plain), 200u);  // the box's block and the vector's buffer
  EXPECT_EQ(size_of(empty_box, plain), 0u);
}

struct OwnsTwoBlocks {
  std::vector<int> a{1};
  std::vector<int> b{2};
  size_t size_of(const MallocSizeOfOps& ops) const {
    // The qualification is needed: inside this struct a bare `size_of` finds the member and hides
    // the namespace's overloads.
    return vexil::size_of(a, ops) + vexil::size_of(b, ops);
  }
};

TEST_F(MallocSizeOfTest, MemberHooksAreUsedForElements) {
  std::vector<OwnsTwoBlocks> v(2);
  // One outer buffer, then two elements with two buffers each: 500.
  EXPECT_EQ(size_of(v, plain), 100u + 4 * 100u);
}

TEST_F(MallocSizeOfTest, EmptyHashMapWithEnclosingOperationHasNoTable) {
  HashMap<uint32_t, uint64_t> map;
  map.reserve(16);  // a table exists, but no value to measure it from
  EXPECT_EQ(size_of(map, enclosing), 0u);
  // Neither counter goes down, so a zero sum means both are zero.
  EXPECT_EQ(g_calls.enclosing + g_calls.size_of, 0);
}

TEST_F(MallocSizeOfTest, HashMapTableFromTheFirstValueWithEnclosingOperation) {
  HashMap<uint32_t, std::vector<int>> map;
  map[1] = {1, 2};
  map[2] = {};
  // 1000 for the table and 100 for the buffer of {1, 2}; the empty vector under key 2 adds
  // nothing.
  EXPECT_EQ(size_of(map, enclosing), 1000u + 100u);
  EXPECT_EQ(g_calls.enclosing, 1);
  // Being first in the log also shows that the table is measured before the buffers of the values.
  EXPECT_EQ(g_calls.addresses.front(), static_cast<const void*>(&*map.begin()));
}

TEST_F(MallocSizeOfTest, HashTablesAreEstimatedFromCapacityWithoutEnclosingOperation) {
  HashMap<uint32_t, uint64_t> map;
  for (uint32_t i = 0; i < 5; ++i) map[i] = i;
  // Key and value sizes are summed without the padding of a pair, plus one pointer per slot: with
  // 8-byte pointers, 20 bytes per slot.
  EXPECT_EQ(size_of(map, plain), map.capacity() * (4 + 8 + sizeof(void*)));
  HashSet<uint64_t> set{1, 2, 3};
  EXPECT_EQ(size_of(set, plain), set.capacity() * (8 + sizeof(void*)));
  EXPECT_EQ(g_calls.size_of, 0);
}

TEST(MallocSizeOfRealAllocator, UsableSizeCoversTheRequest) {
  MallocSizeOfOps ops(usable_size_of);
  std::vector<uint8_t> v(1000);
  // An allocator may round a request up, so only the lower bound is certain.
  EXPECT_GE(size_of(v, ops), 1000u);
  EXPECT_FALSE(ops.has_malloc_enclosing_size_of());
}

TEST(MallocSizeOfDeathTest, EnclosingQueryWithoutOperationOrOnNonHeapAddress) {
  MallocSizeOfOps plain(fake_size_of);
  MallocSizeOfOps enclosing(fake_size_of, fake_enclosing_size_of);
  int x = 0;
  EXPECT_DEATH(plain.malloc_enclosing_size_of(&x), "no enclosing size-of operation");
  // The operation is present here, so the address alone must cause the death.
  EXPECT_DEATH(enclosing.malloc_enclosing_size_of(reinterpret_cast<const void*>(16)),
               "not a heap address");
}

}  // namespace
}  // namespace vexil
