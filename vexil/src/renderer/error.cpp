/*
 * Writes a RendererError as debug text through a visitor with one overload per alternative; an
 * alternative added without its overload does not compile. Thread nests a struct inside its tuple,
 * so its parentheses are written by hand.
 */
#include "vexil/src/renderer/error.h"

namespace vexil {

void RendererError::debug_fmt(DebugOut& out) const {
  struct Visitor {
    DebugOut& out;
    void operator()(const Shader& s) const { DebugTuple(out, "Shader").field(s.error).finish(); }
    void operator()(const Thread& t) const {
      out.write("Thread(");
      DebugStruct(out, "Os")
          .field("code", t.error.value())
          .field("message", t.error.message())
          .finish();
      out.put(')');
    }
    void operator()(const Resource& r) const {
      DebugTuple(out, "Resource").field(r.message).finish();
    }
    void operator()(const MaxTextureSize&) const { out.write("MaxTextureSize"); }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace vexil
