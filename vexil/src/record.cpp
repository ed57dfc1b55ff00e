/*
 * Turns received API messages into text and writes them to a debug log file. A message first
 * becomes a RecordedApiMsg, which holds only strings, and write_recorded stamps and writes that
 * form; write_msg does both steps in one call. The recorder is created only around an open file,
 * and its failed flag, once set, makes both write paths return early.
 */
#include "vexil/src/record.h"

#include "base/log.h"
#include "vexil_api/src/messages.h"

#include <utility>

namespace vexil {
namespace {

constexpr const char* kLogTarget = "vexil::record";

}  // namespace

RecordedApiMsg RecordedApiMsg::from(const api::ApiMsg& msg) {
  RecordedApiMsg recorded{std::string(api::text_form(msg)), {}};
  if (const auto* update = std::get_if<api::ApiMsg::UpdateDocuments>(&msg.value)) {
    for (const api::TransactionMsg& txn : update->transactions) {
      recorded.transactions.push_back(api::text_form(txn));
    }
  }
  return recorded;
}

std::optional<std::string> api_recording_file_name(WallTime now) {
  auto stamp = format_local(now, "%Y%m%d_%H%M%S");
  if (!stamp) return std::nullopt;
  return "vx-log-" + *stamp + ".log";
}

std::unique_ptr<LogRecorder> LogRecorder::new_(const std::filesystem::path& path) {
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) return nullptr;
  return std::make_unique<LogRecorder>(OpenFile{std::move(file)}, path);
}

void LogRecorder::write_msg(uint32_t /*frame*/, const api::ApiMsg& msg) {
  if (failed_) return;
  write_recorded(RecordedApiMsg::from(msg));
}

void LogRecorder::write_recorded(const RecordedApiMsg& msg) {
  if (failed_) return;
  const WallTime now = wall_now();
  std::string text = rfc3339_utc(now);
  text += ':';
  // The milliseconds are not zero-padded: 7 ms past the second gives "7ms", 120 gives "120ms".
  text += std::to_string(now.subsec_millis());
  text += "ms - ";
  text += msg.text;
  text += '\n';
  for (const std::string& transaction : msg.transactions) {
    text += "\tTransaction: ";
    text += transaction;
    // A transaction's form normally ends its own last line already.
    if (transaction.empty() || transaction.back() != '\n') text += '\n';
  }
  file_.write(text.data(), static_cast<std::streamsize>(text.size()));
  file_.flush();
  // The check follows the flush because a full disk may show only once the buffered bytes leave
  // the stream.
  if (!file_) {
    failed_ = true;
    VX_WARN(kLogTarget, "API recording to {} stopped: writing failed", path_.string());
    file_.close();
  }
}

void LogRecorder::record_payload(uint32_t /*frame*/, std::span<const uint8_t> /*payload*/) {}

}  // namespace vexil
