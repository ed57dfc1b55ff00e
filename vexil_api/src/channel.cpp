/*
 * Turns display-list payloads into a flat byte record and pairs payloads from the channel with the
 * (epoch, pipeline id) a caller asks for. Payloads that arrive for another pair are parked in a
 * vector the caller owns. Calls on one receiver must therefore share that vector, or a parked
 * payload is never found by the later call that wants it.
 */
#include "vexil_api/src/channel.h"

#include <algorithm>

namespace vexil::api {

namespace {

// Shifting makes the byte order independent of the host: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void IoError::debug_fmt(DebugOut& out) const {
  // The general kind carries its text as a custom error.
  out.write("Custom { kind: Other, error: ");
  vexil::debug_fmt(out, text);
  out.write(" }");
}

std::vector<uint8_t> Payload::construct_data(Epoch epoch, PipelineId pipeline_id,
                                             std::span<const uint8_t> display_list_data) {
  std::vector<uint8_t> data;
  data.reserve(kHeaderSize + display_list_data.size());
  put_u32(data, epoch.value);
  put_u32(data, pipeline_id.source_id);
  put_u32(data, pipeline_id.id);
  // Starts at offset 12, after three u32 fields, and completes the 20-byte header; the cast keeps
  // it eight bytes wide whatever the size of size_t.
  put_u64(data, static_cast<uint64_t>(display_list_data.size()));
  data.insert(data.end(), display_list_data.begin(), display_list_data.end());
  return data;
}

std::vector<uint8_t> Payload::to_data(const Payload& payload) {
  return construct_data(payload.epoch, payload.pipeline_id, payload.display_list_data.span());
}

MsgChannelPair<Payload> payload_channel() { return msg_channel<Payload>(); }

std::optional<Payload> take_matching_payload(std::vector<Payload>& early_payloads,
                                             Receiver<Payload>& receiver, Epoch epoch,
                                             PipelineId pipeline_id) {
  auto matches = [&](const Payload& p) { return p.epoch == epoch && p.pipeline_id == pipeline_id; };
  // Order-preserving removal: with two payloads for the same pair, the earlier one is taken
  // first.
  auto early = std::find_if(early_payloads.begin(), early_payloads.end(), matches);
  if (early != early_payloads.end()) {
    Payload found = std::move(*early);
    early_payloads.erase(early);
    return found;
  }
  while (true) {
    auto received = receiver.recv();
    // Payloads parked earlier in this call stay in `early_payloads` even on this exit.
    if (!received) return std::nullopt;
    if (matches(received.value())) return std::move(received).value();
    early_payloads.push_back(std::move(received).value());
  }
}

}  // namespace vexil::api
