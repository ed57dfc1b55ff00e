/*
 * Turns the recorded GL calls into text or filters them by operation, handing out copies that stay
 * valid after the log is cleared.
 */
#include "tests/support/gl/recording_gl.h"

#include "base/fatal.h"

namespace vexil::test {

std::string GlCall::text() const { return fmt::format("{}({})", gl::gl_op_name(op), args); }

RecordingGlTable::RecordingGlTable(gl::SharedGl inner) : inner_(std::move(inner)) {
  // Each forwarded operation dereferences the inner table, so a null one is refused at
  // construction.
  if (!inner_) fatal("RecordingGlTable needs an inner table");
}

std::vector<std::string> RecordingGlTable::texts() const {
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const GlCall& c : calls_) out.push_back(c.text());
  return out;
}

std::vector<GlCall> RecordingGlTable::calls_of(gl::GlOp op) const {
  std::vector<GlCall> out;
  for (const GlCall& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

RecordingFake make_recording_fake(gl::ContextKind kind) {
  auto fake = std::make_shared<FakeGlTable>(kind);
  // The recorder shares ownership of the same fake that is returned, so answers scripted there
  // reach calls made through the recorder.
  auto recorder = std::make_shared<RecordingGlTable>(fake);
  return {std::move(fake), std::move(recorder)};
}

}  // namespace vexil::test
