// Textual forms of the identifiers.
#include "vexil_api/src/ids.h"

namespace vexil::api {

void IdNamespace::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "IdNamespace").field(value).finish();
}

// The invalid epoch gets no special form: it is passed on as the plain number 4294967295.
void Epoch::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "Epoch").field(value).finish();
}

// Positional, so the order matters: the source first, then the id, as in comparison and hashing.
void PipelineId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "PipelineId").field(source_id).field(id).finish();
}

void DocumentId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "DocumentId")
      .field("namespace_id", namespace_id)
      .field("id", id)
      .finish();
}

void ExternalImageId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugTuple(out, "ExternalImageId").field(value).finish();
}

// The label is "namespace" without the member's trailing underscore, which C++ needs because the
// word is a keyword.
void PropertyBindingId::debug_fmt(vexil::DebugOut& out) const {
  vexil::DebugStruct(out, "PropertyBindingId")
      .field("namespace", namespace_)
      .field("uid", uid)
      .finish();
}

}  // namespace vexil::api
