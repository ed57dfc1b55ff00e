// Texts that cross the C interface: a NUL-terminated string that the host creates, owns and frees,
// and into which this library writes (enumeration and flag names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hamper {

inline constexpr std::string_view kInteriorNulMessage = "CString::new failed";

// Laid out exactly as host code reads and writes it.
struct HamperString {
  char* data;     // NUL-terminated text, or null
  size_t length;  // bytes of the text, without the terminating NUL
  uint8_t owned;  // the text's buffer belongs to the string; read as a byte, any value but 0 is set
};

// Stores a malloc'd, NUL-terminated copy of `text` (freeing the previous text when owned) and marks
// the string owned. A text holding a NUL byte cannot be stored: one line goes to standard error
// and the string is left as it was.
void set_string(HamperString& string, std::string_view text);

// The string's drop: frees an owned text and leaves the string empty and not owned.
void release(HamperString& string);

}  // namespace hamper
