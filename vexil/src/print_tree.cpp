/*
 * Writes the tree line by line, holding back at most one item. The next call settles that item's
 * branch: another item or a new level gives it the open one, while end_level or destruction gives
 * it the closing one.
 */
#include "vexil/src/print_tree.h"

#include <utility>

namespace vexil {
namespace {

constexpr std::string_view kTitlePrefix = "┌ ";
constexpr std::string_view kIndentation = "│  ";
constexpr std::string_view kBranch = "├─";
constexpr std::string_view kLastBranch = "└─";

}  // namespace

PrintTree::PrintTree(std::string title, std::ostream& sink) : sink_(&sink) {
  *sink_ << kTitlePrefix << title << '\n';
}

PrintTree::~PrintTree() {
  flush_queued_item(kLastBranch);
  sink_->flush();
}

void PrintTree::write_indentation() {
  for (uint32_t i = 0; i < level_; ++i) *sink_ << kIndentation;
}

void PrintTree::flush_queued_item(std::string_view prefix) {
  if (!queued_item_) return;
  std::string item = std::move(*queued_item_);
  // Moving the text out leaves the optional engaged, so without this the item would be written
  // twice.
  queued_item_.reset();
  write_indentation();
  *sink_ << prefix << ' ' << item << '\n';
}

void PrintTree::new_level(std::string title) {
  // Must run before level_ changes, because the queued item is indented by the current level.
  flush_queued_item(kBranch);
  write_indentation();
  *sink_ << kBranch << ' ' << title << '\n';
  ++level_;
}

void PrintTree::add_item(std::string text) {
  flush_queued_item(kBranch);
  queued_item_ = std::move(text);
}

void PrintTree::end_level() {
  flush_queued_item(kLastBranch);
  // An unmatched end_level leaves the level at 0 rather than wrapping to four billion
  // indentations.
  if (level_ > 0) --level_;
}

}  // namespace vexil
