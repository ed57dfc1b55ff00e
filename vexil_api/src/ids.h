// Identifiers shared by the client API, the messages and the engine: the namespace of an API
// handle, pipelines, documents, display-list epochs, host-owned external images and animatable
// property bindings. All are plain values that compare and hash field by field.
#pragma once

#include <cstdint>

#include "base/debug_form.h"
#include "base/hash.h"
#include "bytewise/src/codec.h"

namespace vexil::api {

// One per API handle, handed out by the render backend; every key a client makes carries it.
struct IdNamespace {
  uint32_t value = 0;

  constexpr bool operator==(const IdNamespace&) const = default;
  constexpr auto operator<=>(const IdNamespace&) const = default;
  VX_HASH_FIELDS(value)
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const;
};

// Version stamp of a pipeline's display list.
struct Epoch {
  uint32_t value = 0;

  static constexpr Epoch invalid() { return Epoch{UINT32_MAX}; }
  constexpr Epoch next() const { return Epoch{value + 1}; }

  constexpr bool operator==(const Epoch&) const = default;
  constexpr auto operator<=>(const Epoch&) const = default;
  VX_HASH_FIELDS(value)
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const;
};

// Names the display list of one pipeline (a document's root or a nested one).
struct PipelineId {
  uint32_t source_id = 0;
  uint32_t id = 0;

  static constexpr PipelineId dummy() { return PipelineId{0, 0}; }

  constexpr bool operator==(const PipelineId&) const = default;
  constexpr auto operator<=>(const PipelineId&) const = default;
  VX_HASH_FIELDS(source_id, id)
  BYTEWISE_FIELDS(source_id, id)
  void debug_fmt(vexil::DebugOut& out) const;
};

struct DocumentId {
  IdNamespace namespace_id;
  uint32_t id = 0;

  static constexpr DocumentId new_(IdNamespace ns, uint32_t id) { return DocumentId{ns, id}; }

  constexpr bool operator==(const DocumentId&) const = default;
  constexpr auto operator<=>(const DocumentId&) const = default;
  VX_HASH_FIELDS(namespace_id, id)
  BYTEWISE_FIELDS(namespace_id, id)
  void debug_fmt(vexil::DebugOut& out) const;
};

// A u64 chosen by the host, naming an image whose texture the host owns.
struct ExternalImageId {
  uint64_t value = 0;

  constexpr bool operator==(const ExternalImageId&) const = default;
  constexpr auto operator<=>(const ExternalImageId&) const = default;
  VX_HASH_FIELDS(value)
  BYTEWISE_FIELDS(value)
  void debug_fmt(vexil::DebugOut& out) const;
};

// An animatable property value (a transform or float binding).
struct PropertyBindingId {
  IdNamespace namespace_;
  uint32_t uid = 0;

  constexpr bool operator==(const PropertyBindingId&) const = default;
  constexpr auto operator<=>(const PropertyBindingId&) const = default;
  VX_HASH_FIELDS(namespace_, uid)
  BYTEWISE_FIELDS(namespace_, uid)
  void debug_fmt(vexil::DebugOut& out) const;
};

}  // namespace vexil::api
