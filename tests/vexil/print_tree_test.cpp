/*
 * Checks the exact text that PrintTree writes to a stream. An item is held back until a later call
 * shows whether it is the last of its level and needs the closing branch. The final item is
 * therefore written when the tree is destroyed, which is why trees live in an inner block and the
 * stream is read after it.
 */
#include "vexil/src/print_tree.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vexil {
namespace {

TEST(PrintTree, PrintsTheLastItemOfALevelWithTheClosingBranch) {
  std::ostringstream out;
  {
    PrintTree tree("Picture Cache", out);
    tree.new_level("Slice 0");
    tree.add_item("a");
    tree.add_item("b");
    tree.end_level();
  }
  EXPECT_EQ(out.str(),
            "┌ Picture Cache\n"
            "│  ├─ Slice 0\n"
            "│  │  ├─ a\n"
            "│  │  └─ b\n");
}

TEST(PrintTree, EmptyLevelsAndTrailingItems) {
  struct Case {
    const char* name;
    void (*calls)(PrintTree&);
    const char* expected;
  } cases[] = {
      {"level without items",
       [](PrintTree& t) {
         t.new_level("Empty");
         t.end_level();
       },
       "┌ T\n│  ├─ Empty\n"},
      {"item left queued until the drop", [](PrintTree& t) { t.add_item("only"); },
       "┌ T\n│  └─ only\n"},
      {"item after a closed level",
       [](PrintTree& t) {
         t.new_level("L");
         t.add_item("x");
         t.end_level();
         t.add_item("y");
         t.add_item("z");
       },
       "┌ T\n│  ├─ L\n│  │  └─ x\n│  ├─ y\n│  └─ z\n"},
      {"unmatched end_level stays at level 0",
       [](PrintTree& t) {
         // The first call leaves the level that the constructor opened. The second has none left
         // to leave, so "x" gets no bar before it.
         t.end_level();
         t.end_level();
         t.add_item("x");
       },
       "┌ T\n└─ x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    {
      PrintTree tree("T", out);
      c.calls(tree);
    }
    EXPECT_EQ(out.str(), c.expected);
  }
}

}  // namespace
}  // namespace vexil
