/*
 * Replaces or clears the text of a host's string under one rule: an owned buffer comes from malloc
 * and goes back through free.
 */
#include "hamper/string.h"

#include "hamper/boxes.h"

#include <cstdlib>
#include <cstring>

namespace hamper {

void set_string(HamperString& string, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return report_misuse(kInteriorNulMessage);
  char* copy = static_cast<char*>(allocate_block(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  // Freed only after the copy is made, so `text` may view the string's own old buffer.
  if (string.owned != 0) std::free(string.data);
  string.data = copy;
  string.length = text.size();
  string.owned = 1;
}

void release(HamperString& string) {
  string.length = 0;
  if (string.owned != 0) std::free(string.data);
  string.data = nullptr;
  string.owned = 0;
}

}  // namespace hamper
