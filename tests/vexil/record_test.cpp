/*
 * Checks how API messages are turned into a text log on disk, and what a receiver supplied by the
 * host gets instead. The fixture gives a test its own temporary directory and a frozen wall clock,
 * so expected file contents can be spelled out to the millisecond. A test opens a recorder on a
 * path, feeds it messages and reads the file back while the recorder is still open, so a finished
 * write has to be visible to other readers at once. Failure cases cover paths that cannot be
 * opened and a device that refuses writes.
 */
#include "vexil/src/record.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/log.h"
#include "vexil_api/src/messages.h"
#include "vexil_api/src/transaction.h"

namespace vexil {
namespace {

namespace fs = std::filesystem;

// 2026-12-19T13:05:02Z.
constexpr int64_t kStampSeconds = 1797685502;

// A file that cannot be opened also reads as an empty string, so an empty result alone does not
// prove that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class LogRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart, and the removal before the
    // creation clears what an aborted run with the same id left behind.
    dir_ = fs::temp_directory_path() /
           ("vx-record-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  ManualClock clock_{0, WallTime::from_unix_seconds(kStampSeconds)};
  // Declared after clock_, so it is destroyed before the clock it was built from.
  ScopedClock scoped_{clock_};
};

TEST_F(LogRecorderTest, FileNameFollowsTheLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned; afterwards old_tz only
  // tells an unset variable from an empty one.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(api_recording_file_name(wall_now()),
            std::optional<std::string>("vx-log-20261219_130502.log"));
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(LogRecorderTest, WritesOneStampedLinePerMessage) {
  const fs::path path = dir_ / "vx-log-test.log";
  auto recorder = LogRecorder::new_(path);
  ASSERT_TRUE(recorder);
  // Milliseconds within the second, written without leading zeros.
  for (int64_t ms : {5, 0, 50, 999}) {
    // The extra 999,999 ns put the time just short of the next millisecond: 5 ms becomes 5.999999
    // ms and must still print as 5ms, so the value is cut off, not rounded. At 999 ms rounding
    // would spill into the next second.
    clock_.set_wall(WallTime::from_unix_ms(kStampSeconds * 1000 + ms) +
                    std::chrono::nanoseconds(999'999));
    recorder->write_msg(7, api::ApiMsg{api::ApiMsg::WakeUp{}});
  }
  EXPECT_EQ(read_file(path),
            "2026-12-19T13:05:02Z:5ms - ApiMsg::WakeUp\n"
            "2026-12-19T13:05:02Z:0ms - ApiMsg::WakeUp\n"
            "2026-12-19T13:05:02Z:50ms - ApiMsg::WakeUp\n"
            "2026-12-19T13:05:02Z:999ms - ApiMsg::WakeUp\n");
}

TEST_F(LogRecorderTest, RecordsAReceivedUpdateWithItsTransactionForm) {
  const fs::path path = dir_ / "msg.log";
  auto recorder = LogRecorder::new_(path);
  ASSERT_TRUE(recorder);
  api::Transaction txn;
  txn.set_root_pipeline(api::PipelineId{0, 1});
  api::ApiMsg msg{api::ApiMsg::UpdateDocuments{{api::DocumentId{}}, {}}};
  std::get<api::ApiMsg::UpdateDocuments>(msg.value).transactions.push_back(
      std::move(txn).finalize().msg);
  recorder->write_msg(0, msg);
  EXPECT_EQ(read_file(path),
            "2026-12-19T13:05:02Z:0ms - ApiMsg::UpdateDocuments\n"
            "\tTransaction: threaded=true, genframe=false, invalidate=false, low_priority=false\n"
            "\t\tSceneMsg::SetRootPipeline\n");
}

TEST_F(LogRecorderTest, TransactionsAddTheirOwnLinesWithoutBlankOnes) {
  const fs::path path = dir_ / "tx.log";
  auto recorder = LogRecorder::new_(path);
  ASSERT_TRUE(recorder);
  const std::string header = "threaded=true, genframe=true, invalidate=false, low_priority=false\n";
  recorder->write_recorded(RecordedApiMsg{"ApiMsg::UpdateDocuments", {header, header}});
  const std::string two = read_file(path);
  // The message's line and one line per transaction.
  EXPECT_EQ(count_lines(two), 3u);
  EXPECT_EQ(two,
            "2026-12-19T13:05:02Z:0ms - ApiMsg::UpdateDocuments\n"
            "\tTransaction: " +
                header + "\tTransaction: " + header);

  // A transaction with operations spans one more line per operation; a form without a final line
  // break still gets one.
  recorder->write_recorded(RecordedApiMsg{"ApiMsg::UpdateDocuments",
                                          {header + "\t\tSceneMsg::SetRootPipeline\n", "bare"}});
  const std::string all = read_file(path);
  // The second call adds four lines: the message, the header line, its SceneMsg line and the bare
  // transaction.
  EXPECT_EQ(count_lines(all), 3u + 4u);
  EXPECT_TRUE(all.ends_with("\tTransaction: bare\n"));
}

// A recorder that the host installs sees the received message itself and the frame number.
TEST(ApiRecordingReceiverTest, ReceivesTheMessageAndTheFrameNumber) {
  struct Seen : ApiRecordingReceiver {
    std::vector<std::pair<uint32_t, std::string>> messages;
    void write_msg(uint32_t frame, const api::ApiMsg& msg) override {
      // get_if yields null for another kind of message, which is why ShutDown is logged with
      // docs=0.
      const auto* update = std::get_if<api::ApiMsg::UpdateDocuments>(&msg.value);
      messages.emplace_back(
          frame, fmt::format("{} docs={}", msg, update ? update->document_ids.size() : 0));
    }
    void record_payload(uint32_t, std::span<const uint8_t>) override {}
  };
  Seen seen;
  ApiRecordingReceiver& receiver = seen;
  receiver.write_msg(3, api::ApiMsg{api::ApiMsg::ShutDown{}});
  receiver.write_msg(4, api::ApiMsg{api::ApiMsg::UpdateDocuments{
                            {api::DocumentId{}, api::DocumentId{api::IdNamespace{1}, 2}}, {}}});
  EXPECT_EQ(seen.messages,
            (std::vector<std::pair<uint32_t, std::string>>{{3, "ApiMsg::ShutDown docs=0"},
                                                           {4, "ApiMsg::UpdateDocuments docs=2"}}));
}

TEST_F(LogRecorderTest, OpeningTruncatesAnExistingFile) {
  const fs::path path = dir_ / "again.log";
  // The temporary stream closes at the end of the statement, so the old text is in the file before
  // the recorder opens it.
  std::ofstream(path) << "old content\n";
  auto recorder = LogRecorder::new_(path);
  ASSERT_TRUE(recorder);
  EXPECT_EQ(read_file(path), "");
}

TEST_F(LogRecorderTest, AnUnopenablePathGivesNoRecorderAndNoMessage) {
  std::ofstream(dir_ / "plain-file") << "x";
  log::CaptureSink sink;
  // Three ways to fail: a missing parent directory, a regular file used as a parent, and a path
  // that is itself a directory.
  for (const fs::path& path :
       {dir_ / "missing-dir" / "vx-log.log", dir_ / "plain-file" / "vx-log.log", dir_}) {
    EXPECT_FALSE(LogRecorder::new_(path)) << path;
  }
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(LogRecorderTest, AFailedWriteStopsRecordingWithOneWarning) {
  auto recorder = LogRecorder::new_("/dev/full");
  if (!recorder) GTEST_SKIP() << "/dev/full is not available";
  log::CaptureSink sink(log::Level::Warn);
  // On Linux /dev/full can be opened but refuses writes for lack of space, so the failure appears
  // at the first message; the second one shows that the warning is not repeated.
  recorder->write_msg(0, api::ApiMsg{api::ApiMsg::WakeUp{}});
  recorder->write_msg(0, api::ApiMsg{api::ApiMsg::MemoryPressure{}});
  EXPECT_TRUE(recorder->failed());
  const auto messages = sink.messages("vexil::record");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "API recording to /dev/full stopped: writing failed");
}

}  // namespace
}  // namespace vexil
