/*
 * Runs the operations of ValueBoxPointer on a full handle, a null one and an empty cell, and
 * checks the result, the text on standard error and what the cell holds afterwards. A table drives
 * one loop: each row gives the handle state to build, a lambda that makes the call and the
 * expected outcome. Tracked counts its live instances, so a leaked or doubly released value shows
 * up as a wrong count. The remaining tests cover reuse after consumption, alignment, reports from
 * two threads and work that replaces its own value. The live count is a plain int, so the threaded
 * test uses a box of int instead of Tracked.
 */
#include "hamper/boxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace hamper {
namespace {

// A value that counts its live instances, so a test sees every copy, move and release.
struct Tracked {
  static inline int live = 0;
  int payload;

  explicit Tracked(int p) : payload(p) { ++live; }
  Tracked(const Tracked& other) : payload(other.payload) { ++live; }
  // The source keeps its payload and still counts until it is destroyed. Declaring this
  // constructor also deletes the implicit copy assignment, so code that replaces a Tracked has to
  // construct a new one and destroy the old.
  Tracked(Tracked&& other) noexcept : payload(other.payload) { ++live; }
  ~Tracked() { --live; }
};

using Handle = ValueBox<Tracked>*;

// Null means there is no cell at all; Empty is a cell without a value, which is also what a
// consuming call leaves behind.
enum class State { Full, Null, Empty };

const char* state_name(State s) {
  switch (s) {
    case State::Full: return "full";
    case State::Null: return "null";
    case State::Empty: return "empty";
  }
  return "?";
}

// The caller owns the handle and must drop it. For Full, the temporary is gone by the time this
// returns, so one live instance remains, the one in the cell.
Handle make(State s) {
  switch (s) {
    case State::Full: return ValueBox<Tracked>::into_raw(Tracked(5));
    case State::Null: return nullptr;
    case State::Empty: return ValueBox<Tracked>::new_empty();
  }
  return nullptr;
}

// What the cell holds after the operation.
enum class After { Payload5, Payload6, Empty, Gone };

struct ProtocolCase {
  const char* operation;
  State state;
  // Takes the handle by value, so an operation cannot null the caller's copy: after drop that copy
  // dangles and may not be read.
  std::function<int(Handle, bool& ran)> call;
  std::string line;  // written to standard error, without its line break; "" for nothing
  bool ran;          // whether the work ran
  int result;
  After after;
};

// Work that changes the payload to 6 and reports 42, so a test can tell in-place work from a copy.
int touch(Tracked& t, bool& ran) {
  // Set only from inside the work, so a false `ran` proves that the operation never called it.
  ran = true;
  t.payload = 6;
  return 42;
}

std::vector<ProtocolCase> protocol_cases() {
  const std::string null_line(kNullHandleMessage);
  const std::string empty_line(kEmptyCellMessage);

  auto set = [](Handle h, bool& ran) {
    ran = true;
    ValueBoxPointer(h).set(Tracked(6));
    return 0;
  };
  auto with = [](Handle h, bool& ran) {
    return ValueBoxPointer(h).with([&](Tracked& t) { return touch(t, ran); });
  };
  // The operation returns nothing, so the 0 is a filler for the common signature; `ran` and the
  // payload tell the cases apart.
  auto with_not_null = [](Handle h, bool& ran) {
    ValueBoxPointer(h).with_not_null([&](Tracked& t) { touch(t, ran); });
    return 0;
  };
  // The fallbacks 7 here and 9 in the block variant differ from each other, from touch's 42 and
  // from the default 0, so the result alone shows which path was taken.
  auto with_not_null_return = [](Handle h, bool& ran) {
    return ValueBoxPointer(h).with_not_null_return(7, [&](Tracked& t) { return touch(t, ran); });
  };
  auto with_not_null_return_block = [](Handle h, bool& ran) {
    return ValueBoxPointer(h).with_not_null_return_block([] { return 9; },
                                                         [&](Tracked& t) { return touch(t, ran); });
  };
  // The work takes its argument by value and so changes a copy: touch still returns 42, but the
  // cell must keep 5.
  auto with_value = [](Handle h, bool& ran) {
    return ValueBoxPointer(h).with_value([&](Tracked t) { return touch(t, ran); });
  };
  // Ten times the payload gives 50 for a full handle, which shows that the boxed value itself
  // reached the work and not a default one.
  auto with_value_consumed = [](Handle h, bool& ran) {
    return ValueBoxPointer(h).with_value_consumed([&](Tracked&& t) {
      ran = true;
      return t.payload * 10;
    });
  };
  // Silent on null and on an empty cell alike, whereas the other with_not_null operations keep
  // quiet about null but report an empty cell.
  auto with_not_null_value_consumed = [](Handle h, bool& ran) {
    return ValueBoxPointer(h).with_not_null_value_consumed([&](Tracked&& t) {
      ran = true;
      return t.payload * 10;
    });
  };
  auto drop = [](Handle h, bool& ran) {
    ran = true;
    ValueBoxPointer(h).drop();
    return 0;
  };

  // `ran` for set and drop only records that the call was made.
  return {
      {"set", State::Full, set, "", true, 0, After::Payload6},
      {"set", State::Null, set, null_line, true, 0, After::Gone},
      {"set", State::Empty, set, "", true, 0, After::Payload6},
      {"with", State::Full, with, "", true, 42, After::Payload6},
      {"with", State::Null, with, null_line, false, 0, After::Gone},
      {"with", State::Empty, with, empty_line, false, 0, After::Empty},
      {"with_not_null", State::Full, with_not_null, "", true, 0, After::Payload6},
      {"with_not_null", State::Null, with_not_null, "", false, 0, After::Gone},
      {"with_not_null", State::Empty, with_not_null, empty_line, false, 0, After::Empty},
      {"with_not_null_return", State::Full, with_not_null_return, "", true, 42, After::Payload6},
      {"with_not_null_return", State::Null, with_not_null_return, "", false, 7, After::Gone},
      {"with_not_null_return", State::Empty, with_not_null_return, empty_line, false, 7,
       After::Empty},
      {"with_not_null_return_block", State::Full, with_not_null_return_block, "", true, 42,
       After::Payload6},
      {"with_not_null_return_block", State::Null, with_not_null_return_block, "", false, 9,
       After::Gone},
      {"with_not_null_return_block", State::Empty, with_not_null_return_block, empty_line, false, 9,
       After::Empty},
      // The work changes its copy only.
      {"with_value", State::Full, with_value, "", true, 42, After::Payload5},
      {"with_value", State::Null, with_value, null_line, false, 0, After::Gone},
      {"with_value", State::Empty, with_value, empty_line, false, 0, After::Empty},
      {"with_value_consumed", State::Full, with_value_consumed, "", true, 50, After::Empty},
      {"with_value_consumed", State::Null, with_value_consumed, null_line, false, 0, After::Gone},
      {"with_value_consumed", State::Empty, with_value_consumed, empty_line, false, 0,
       After::Empty},
      {"with_not_null_value_consumed", State::Full, with_not_null_value_consumed, "", true, 50,
       After::Empty},
      {"with_not_null_value_consumed", State::Null, with_not_null_value_consumed, "", false, 0,
       After::Gone},
      {"with_not_null_value_consumed", State::Empty, with_not_null_value_consumed, "", false, 0,
       After::Empty},
      {"drop", State::Full, drop, "", true, 0, After::Gone},
      {"drop", State::Null, drop, "", true, 0, After::Gone},
      {"drop", State::Empty, drop, "", true, 0, After::Gone},
  };
}

TEST(ValueBoxTest, EveryOperationOnFullNullAndEmptyHandles) {
  for (const ProtocolCase& c : protocol_cases()) {
    SCOPED_TRACE(std::string(c.operation) + " on a " + state_name(c.state) + " handle");
    // Starts each row from zero, so a count left wrong by one failing row does not spread to the
    // next.
    Tracked::live = 0;
    Handle h = make(c.state);
    const bool is_drop = std::string(c.operation) == "drop";

    bool ran = false;
    testing::internal::CaptureStderr();
    int result = c.call(h, ran);
    std::string written = testing::internal::GetCapturedStderr();

    // The table stores lines without their break; a row that expects silence must get no output at
    // all, not even an empty line.
    EXPECT_EQ(written, c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(result, c.result);
    switch (c.after) {
      case After::Payload5:
      case After::Payload6:
        // The ASSERT forms leave the test at once, so the payload below is not read through a null
        // pointer.
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h->value, nullptr);
        EXPECT_EQ(h->value->payload, c.after == After::Payload5 ? 5 : 6);
        EXPECT_EQ(Tracked::live, 1);  // set released the old value; copies are gone
        break;
      case After::Empty:
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->value, nullptr);
        EXPECT_EQ(Tracked::live, 0);
        break;
      case After::Gone:
        // After drop the handle is stale but not null, so this accepts it without looking inside;
        // in the other rows Gone has to mean that it was null from the start. For set on null, the
        // zero count shows that the value it was given was released.
        EXPECT_TRUE(is_drop || h == nullptr);
        EXPECT_EQ(Tracked::live, 0);
        break;
    }
    // The host still owns any handle it holds and frees it once; the sanitizers check the rest.
    if (!is_drop) ValueBoxPointer(h).drop();
    EXPECT_EQ(Tracked::live, 0);
  }
}

TEST(ValueBoxTest, ConsumedHandleReportsEveryLaterUseAndStillDrops) {
  Handle h = ValueBox<Tracked>::into_raw(Tracked(3));
  // Takes the value out but leaves the cell allocated, so `h` stays a valid handle that must still
  // be dropped.
  int first = ValueBoxPointer(h).with_value_consumed([](Tracked&& t) { return t.payload; });
  EXPECT_EQ(first, 3);

  testing::internal::CaptureStderr();
  int again = ValueBoxPointer(h).with_value_consumed([](Tracked&& t) { return t.payload; });
  int read = ValueBoxPointer(h).with_value([](Tracked t) { return t.payload; });
  // One line for each refused call. The text is spelled out here instead of taken from the
  // constant, so a change to what the host reads fails this test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "from_raw(): Pointer must not be null!\nfrom_raw(): Pointer must not be null!\n");
  // A refused call returns the default of the work's result type, 0 for int, so a caller cannot
  // tell it from real work that returned 0.
  EXPECT_EQ(again, 0);
  EXPECT_EQ(read, 0);

  // An out-cell filled later by set behaves like any full handle.
  ValueBoxPointer(h).set(Tracked(8));
  EXPECT_EQ(ValueBoxPointer(h).with([](Tracked& t) { return t.payload; }), 8);
  ValueBoxPointer(h).drop();
  EXPECT_EQ(Tracked::live, 0);
}

TEST(ValueBoxTest, ValueBlockHonoursOverAlignedTypes) {
  // An alignment of 64 is above what plain operator new commonly guarantees, so the block has to
  // be allocated with the type's own alignment, and released to match.
  struct alignas(64) Wide {
    uint8_t bytes[64];
  };
  auto* h = ValueBox<Wide>::into_raw(Wide{});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h->value) % 64, 0u);
  ValueBoxPointer(h).drop();

  // The other extreme: a value of one byte with an alignment of one.
  auto* small = ValueBox<uint8_t>::into_raw(uint8_t{0xAB});
  EXPECT_EQ(*small->value, 0xAB);
  ValueBoxPointer(small).drop();
}

// Distinct handles may be used from different threads: misuse reported at the same time must
// still come out as whole lines.
TEST(ValueBoxTest, MisuseFromTwoThreadsWritesWholeLines) {
  constexpr int kPerThread = 2000;
  auto misuse = [] {
    // The work returns void here, so this also covers `with` for work that has no result to
    // default.
    for (int i = 0; i < kPerThread; ++i) ValueBoxPointer<int>(nullptr).with([](int&) {});
  };
  testing::internal::CaptureStderr();
  std::thread a(misuse), b(misuse);
  a.join();
  b.join();
  std::string written = testing::internal::GetCapturedStderr();

  int lines = 0;
  size_t start = 0;
  for (size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    // Text mixed from two threads would make some line differ from the message. ASSERT stops at
    // the first such line instead of reporting thousands.
    ASSERT_EQ(written.substr(start, end - start), kNullHandleMessage) << "line " << lines;
    ++lines;
  }
  // `start` sits just past the last line break, so it equals the size only if no unfinished line
  // trails behind.
  EXPECT_EQ(start, written.size());
  EXPECT_EQ(lines, 2 * kPerThread);
}

TEST(ValueBoxDeathTest, WorkThatReplacesItsOwnValueIsFatal) {
  auto* h = ValueBox<int>::into_raw(1);
  // `with` is still working on the value when the inner set puts another in its place.
  // EXPECT_DEATH runs this in a child process, so the parent's cell still holds 1 and has to be
  // dropped below.
  EXPECT_DEATH(ValueBoxPointer(h).with([&](int&) { ValueBoxPointer(h).set(2); }),
               "The boxed pointer must not change");
  ValueBoxPointer(h).drop();
}

}  // namespace
}  // namespace hamper
