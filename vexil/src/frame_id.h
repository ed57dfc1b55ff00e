// Frame numbers: a document's own frame counter (`FrameId`), the process-wide count of frames
// built by every document together (`GlobalFrameId`), and the stamp by which the GPU cache and
// the texture cache age their entries (`FrameStamp`).
#pragma once

#include <compare>
#include <cstdint>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/hash.h"
#include "vexil_api/src/ids.h"

namespace vexil {

// A document's frame counter; 0 means that no frame was built yet.
struct FrameId {
  uint64_t value = 0;

  constexpr bool operator==(const FrameId&) const = default;
  constexpr auto operator<=>(const FrameId&) const = default;
  constexpr FrameId operator+(uint64_t n) const { return FrameId{value + n}; }
  // Fatal when the result would lie below frame 0.
  FrameId operator-(uint64_t n) const;
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "FrameId").field(value).finish(); }
};

// The number of a frame among the frames of every document of the process. Entries that several
// documents share are aged by it: a document's own counter says nothing about the frames the
// other documents built meanwhile. 0 means no frame.
struct GlobalFrameId {
  uint64_t value = 0;

  constexpr bool operator==(const GlobalFrameId&) const = default;
  constexpr auto operator<=>(const GlobalFrameId&) const = default;
  constexpr GlobalFrameId operator+(uint64_t n) const { return GlobalFrameId{value + n}; }
  VX_HASH_FIELDS(value)
  void debug_fmt(DebugOut& out) const { DebugTuple(out, "GlobalFrameId").field(value).finish(); }
};

// Takes the next number from the process-wide frame counter (the first is 1). Safe from any
// thread; every document's frame takes one.
GlobalFrameId next_global_frame_id();

// The stamp of one frame of one document.
struct FrameStamp {
  FrameId frame_id;
  WallTime time;  // wall clock of the frame
  api::DocumentId document_id;
  GlobalFrameId global_frame_id;

  bool operator==(const FrameStamp&) const = default;
  // The next frame: one frame later in the document, the next number of the process-wide
  // counter, stamped with the wall clock's now.
  void advance();
};

}  // namespace vexil
