// Recording of the API messages the render backend receives, for debugging: one text line per
// message, with a UTC time stamp, written to a file in the working directory.
#pragma once

#include "base/clock.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexil::api {
struct ApiMsg;
}

namespace vexil {

// The text the log file holds for one received API message: the message's textual form ("ApiMsg::"
// and the variant name) and, for a message that carries transactions, the textual form of each
// transaction in order (each may span several lines and end in a line break).
struct RecordedApiMsg {
  std::string text;
  std::vector<std::string> transactions;

  // The form of a received message; only UpdateDocuments carries transactions.
  static RecordedApiMsg from(const api::ApiMsg& msg);
};

class ApiRecordingReceiver {
 public:
  virtual ~ApiRecordingReceiver() = default;
  // Called with every API message as soon as it is received, before it is handled.
  virtual void write_msg(uint32_t frame, const api::ApiMsg& msg) = 0;
  // Called with the byte form of every payload the backend reads.
  virtual void record_payload(uint32_t frame, std::span<const uint8_t> payload) = 0;
};

// "vx-log-" + the local time as "%Y%m%d_%H%M%S" + ".log"; none for a time that cannot be broken
// down.
std::optional<std::string> api_recording_file_name(WallTime now);

// The recording file. Lines go out in the order the messages arrive and are flushed per message,
// so a crash leaves everything received before it in the file.
class LogRecorder final : public ApiRecordingReceiver {
 public:
  // Opens (creating or truncating) the file at `path`; none when it cannot be opened.
  static std::unique_ptr<LogRecorder> new_(const std::filesystem::path& path);

  // "<UTC time to the second>Z:<milliseconds>ms - <message>", then one
  // "\tTransaction: <form>" line per transaction. The frame number is not used. A failed write
  // stops the recording with one warning; later messages are dropped.
  void write_msg(uint32_t frame, const api::ApiMsg& msg) override;
  // The same lines for a message already turned into text.
  void write_recorded(const RecordedApiMsg& msg);
  // Payloads are not recorded in the text file.
  void record_payload(uint32_t frame, std::span<const uint8_t> payload) override;

  // Whether a write has failed and recording has stopped.
  bool failed() const { return failed_; }

 private:
  struct OpenFile {
    std::ofstream file;
  };

 public:
  // Use new_; the argument type keeps unopened files out.
  LogRecorder(OpenFile file, std::filesystem::path path)
      : file_(std::move(file.file)), path_(std::move(path)) {}

 private:
  std::ofstream file_;
  std::filesystem::path path_;
  bool failed_ = false;
};

}  // namespace vexil
