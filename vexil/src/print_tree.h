// A tree of text lines with box-drawing branches, for debug dumps (the picture cache's tree of
// slices and tiles, for one). Each item waits until the next call shows whether it is the last of
// its level, so that the last one gets the closing branch.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vexil {

class PrintTreePrinter {
 public:
  virtual ~PrintTreePrinter() = default;
  // Opens a nested level under the title.
  virtual void new_level(std::string title) = 0;
  virtual void add_item(std::string text) = 0;
  // Closes the current level.
  virtual void end_level() = 0;
};

// Writes UTF-8 lines to `sink` (standard output by default). A failed write is not reported: the
// sink's error state simply stays set and later lines are lost.
class PrintTree final : public PrintTreePrinter {
 public:
  explicit PrintTree(std::string title, std::ostream& sink = std::cout);
  static PrintTree new_(std::string title, std::ostream& sink = std::cout) {
    return PrintTree(std::move(title), sink);
  }
  ~PrintTree() override;
  PrintTree(const PrintTree&) = delete;
  PrintTree& operator=(const PrintTree&) = delete;

  void new_level(std::string title) override;
  void add_item(std::string text) override;
  void end_level() override;

  // Writes the queued item, if any, after the indentation and `prefix`.
  void flush_queued_item(std::string_view prefix);

 private:
  void write_indentation();

  std::optional<std::string> queued_item_;
  uint32_t level_ = 1;
  std::ostream* sink_;
};

}  // namespace vexil
