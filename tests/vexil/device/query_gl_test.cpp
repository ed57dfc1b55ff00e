// GPU timers, sample queries and debug markers: the call sequences over a recording table, and
// real results and debug-log entries on the driver in both context kinds.
#include "vexil/src/device/query_gl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "hostgl/headless_context.h"
#include "tests/support/gl/counting_gl.h"
#include "tests/support/gl/gl_fixture.h"
#include "tests/support/gl/recording_gl.h"

namespace vexil {
namespace {

using gl::GlOp;
using test::make_recording_fake;
using test::RecordingFake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Log lines are compared whole with ElementsAre, so these texts must match the profiler's wording
// exactly. Which one appears depends on whether sample queries are supported.
constexpr std::string_view kMacWarning = "Expect macOS driver bugs related to sample queries";
constexpr std::string_view kNoSampleQueries =
    "Sample queries are not supported on GL ES; leaving them off";

constexpr GpuProfileTag kTagA{"tag a", {1, 0, 0, 1}};
constexpr GpuProfileTag kTagB{"tag b", {0, 1, 0, 1}};

// GL enums as the recording table prints them.
const std::string kTime = std::to_string(gl::TIME_ELAPSED);
const std::string kSamples = std::to_string(gl::SAMPLES_PASSED);

// Keeps the timers' order, so one ElementsAre on the result checks both which timers came back and
// the order they were started in.
std::vector<std::string> labels(const std::vector<GpuTimer>& timers) {
  std::vector<std::string> out;
  for (const GpuTimer& t : timers) out.emplace_back(t.tag.label);
  return out;
}

// --- markers ---

TEST(GpuMarker, EachMethodIssuesItsGroupAndMarkerCalls) {
  // `calls` is the complete expected log for one method, in order. The pop comes last because the
  // group closes when the marker's scope ends.
  struct Case {
    GpuDebugMethod method;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {GpuDebugMethod::None, {}},
      {GpuDebugMethod::MarkerEXT,
       {"push_group_marker_ext(\"group\")", "insert_event_marker_ext(\"single\")",
        "pop_group_marker_ext()"}},
      {GpuDebugMethod::KHR,
       {"push_debug_group_khr(33354, 0, \"group\")",
        "debug_message_insert_khr(33354, 33384, 0, 33387, \"single\")", "pop_debug_group_khr()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.method));
    RecordingFake f = make_recording_fake();
    gl::SharedGl shared = f.recorder;
    // Taken after `shared` is made, so the baseline already includes that handle and any later
    // rise comes from the marker alone.
    long base_count = shared.use_count();
    {
      GpuMarker marker = GpuMarker::new_(shared, "group", c.method);
      // A moved marker closes its group once, from its new owner.
      GpuMarker moved = std::move(marker);
      // Reading the moved-from marker is deliberate: it has to be empty, or its destructor would
      // close the same group a second time.
      EXPECT_TRUE(marker.is_empty());
      EXPECT_EQ(moved.is_empty(), c.method == GpuDebugMethod::None);
      // One extra reference, not two: the move hands the table reference over instead of copying
      // it. With None the marker holds no reference at all.
      EXPECT_EQ(shared.use_count(), base_count + (c.method == GpuDebugMethod::None ? 0 : 1));
      // A placed marker opens no group, so it appears between the push and the pop and needs no
      // closing call.
      GpuMarker::place(*shared, "single", c.method);
    }
    // The closed marker must also let go of the table, or it would keep the table alive for longer
    // than its owner expects.
    EXPECT_EQ(shared.use_count(), base_count);
    EXPECT_EQ(f.recorder->texts(), c.calls);
  }
}

// --- the profiler over a recording table ---

class GpuProfilerCalls : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so recorded calls, query ids and the fake's settings
  // do not carry over.
  RecordingFake f = make_recording_fake();

  GpuProfiler make(GpuDebugMethod method = GpuDebugMethod::KHR, bool sample_queries = true) {
    return GpuProfiler(f.recorder, method, sample_queries);
  }
  // Counts only the calls recorded since the last clear() of the recorder, so tests clear it just
  // before the steps they measure.
  size_t count(GlOp op) const { return f.recorder->calls_of(op).size(); }
};

TEST_F(GpuProfilerCalls, SwitchingQueriesGeneratesAndDeletesIdsOncePerProfile) {
  log::CaptureSink sink(log::Level::Warn);
  {
    GpuProfiler profiler = make();
    // Construction makes no GL calls. Query ids are generated only when a kind is switched on.
    EXPECT_THAT(f.recorder->calls(), IsEmpty());

    profiler.enable_timers();
    profiler.enable_timers();  // already on: no new ids
    // One call for each of the four profiles, 256 ids each. The second enable_timers() adds
    // nothing, or there would be eight entries here.
    EXPECT_THAT(f.recorder->texts(), ElementsAre("gen_queries(256)", "gen_queries(256)",
                                                 "gen_queries(256)", "gen_queries(256)"));
    for (size_t i = 0; i < GPU_PROFILE_FRAMES; ++i) {
      EXPECT_THAT(profiler.profile(i).timers().query_ids, SizeIs(MAX_TIMERS_PER_FRAME));
    }
    f.recorder->clear();
    profiler.disable_timers();
    profiler.disable_timers();  // already off: nothing to delete
    EXPECT_EQ(count(GlOp::delete_queries), 4u);
    // The list is emptied along with the delete, so the profile keeps no ids that GL has already
    // freed and could hand out again.
    EXPECT_THAT(profiler.profile(0).timers().query_ids, IsEmpty());

    f.recorder->clear();
    profiler.enable_samplers();
    profiler.enable_samplers();
    EXPECT_THAT(f.recorder->texts(), ElementsAre("gen_queries(16)", "gen_queries(16)",
                                                 "gen_queries(16)", "gen_queries(16)"));
    // The warning comes with each switch, not with each request or frame.
    EXPECT_THAT(sink.messages(kQueryLogTarget), ElementsAre(kMacWarning));
    // The sink is not cleared here, so its list grows: one warning from the first switch and one
    // from this off-and-on make two.
    profiler.disable_samplers();
    profiler.enable_samplers();
    EXPECT_THAT(sink.messages(kQueryLogTarget), ElementsAre(kMacWarning, kMacWarning));

    // Turns timers on again so that both kinds hold ids when the profiler dies: 4 profiles times 2
    // lists gives the 8 deletes checked below. The clear keeps the earlier deletes out of that
    // count.
    profiler.enable_timers();
    f.recorder->clear();
  }
  // Destroying the profiler frees both kinds of every profile, one call per list.
  EXPECT_EQ(count(GlOp::delete_queries), 8u);
}

// Two lifetimes are kept apart here. A debug group closes when its marker is destroyed, while a
// timer query runs on until the next start_timer() or end_frame(). Samplers have an explicit
// finish and otherwise end with the frame.
TEST_F(GpuProfilerCalls, TimersTileTheFrameWhileGroupsCloseWithTheirMarkers) {
  GpuProfiler profiler = make();
  profiler.enable_timers();
  profiler.enable_samplers();
  // The ids are read before the frame so the expected texts can name them. Clearing the recorder
  // drops its log, not the ids held by the profile.
  const gl::GLuint t0 = profiler.profile(0).timers().query_ids[0];
  const gl::GLuint t1 = profiler.profile(0).timers().query_ids[1];
  const gl::GLuint s0 = profiler.profile(0).samplers().query_ids[0];
  const gl::GLuint s1 = profiler.profile(0).samplers().query_ids[1];
  f.recorder->clear();

  profiler.begin_frame(7);
  EXPECT_TRUE(profiler.profile(0).inside_frame());
  { GpuMarker a = profiler.start_timer(kTagA); }
  // Held in a variable past end_frame(), so this group is still open when the frame's queries end.
  GpuMarker b = profiler.start_timer(kTagB);
  profiler.start_sampler(kTagA);
  profiler.start_sampler(kTagB);
  profiler.finish_sampler();
  profiler.finish_sampler();  // nothing running: no call
  // Left running on purpose, so that end_frame() has both a timer and a sampler to end.
  profiler.start_sampler(kTagA);
  profiler.end_frame();
  // Assigning an empty marker closes group b now. Without this its pop would come only at the end
  // of the test, after the log has been compared.
  b = GpuMarker();
  // end_frame() moves on to the next profile, so the frame just recorded must be looked up as
  // profile 0.
  EXPECT_EQ(profiler.current_index(), 1u);
  EXPECT_FALSE(profiler.profile(0).inside_frame());
  EXPECT_EQ(profiler.profile(0).frame_id(), 7u);

  std::string push_a = "push_debug_group_khr(33354, 0, \"tag a\")";
  std::string push_b = "push_debug_group_khr(33354, 0, \"tag b\")";
  // The first pop comes before the first end_query: the marker for tag a died with its block, but
  // its query ran until tag b started. At the end of the frame the timer ends first, then the
  // sampler, and the pop for tag b follows from the assignment.
  EXPECT_THAT(
      f.recorder->texts(),
      ElementsAre(
          push_a, fmt::format("begin_query({}, {})", kTime, t0), "pop_debug_group_khr()",
          fmt::format("end_query({})", kTime), push_b,
          fmt::format("begin_query({}, {})", kTime, t1),
          fmt::format("begin_query({}, {})", kSamples, s0), fmt::format("end_query({})", kSamples),
          fmt::format("begin_query({}, {})", kSamples, s1), fmt::format("end_query({})", kSamples),
          // The third sampler reuses no id: it takes the next one.
          fmt::format("begin_query({}, {})", kSamples, s1 + 1), fmt::format("end_query({})", kTime),
          fmt::format("end_query({})", kSamples), "pop_debug_group_khr()"));
}

TEST_F(GpuProfilerCalls, QueriesOffRecordNothingButTimersStillOpenGroups) {
  GpuProfiler profiler = make();
  profiler.begin_frame(1);
  { GpuMarker m = profiler.start_timer(kTagA); }
  profiler.start_sampler(kTagA);
  profiler.finish_sampler();
  profiler.end_frame();
  EXPECT_THAT(f.recorder->texts(),
              ElementsAre("push_debug_group_khr(33354, 0, \"tag a\")", "pop_debug_group_khr()"));
  // Three empty frames take the index from 1 through 2 and 3 back to 0, so build_samples() reads
  // the profile of frame 1.
  for (int i = 0; i < 3; ++i) {
    profiler.begin_frame(2 + i);
    profiler.end_frame();
  }
  GpuFrameSamples samples = profiler.build_samples();
  // The frame id is kept even when no query was recorded, so an empty result can still be matched
  // to its frame.
  EXPECT_EQ(samples.frame_id, 1u);
  EXPECT_THAT(samples.timers, IsEmpty());
  EXPECT_THAT(samples.samplers, IsEmpty());
  // With no entries there must be no result reads either.
  EXPECT_EQ(count(GlOp::get_query_object_ui64v), 0u);
}

TEST_F(GpuProfilerCalls, StartsBeyondTheLimitRecordNothing) {
  GpuProfiler profiler = make(GpuDebugMethod::None);
  profiler.enable_timers();
  profiler.enable_samplers();
  const std::vector<gl::GLuint> ids = profiler.profile(0).timers().query_ids;
  f.recorder->clear();

  profiler.begin_frame(1);
  // The returned marker is dropped at once. With method None it opens no group, so only query
  // calls reach the log.
  for (size_t i = 0; i < MAX_TIMERS_PER_FRAME + 1; ++i) (void)profiler.start_timer(kTagA);
  for (size_t i = 0; i < MAX_SAMPLERS_PER_FRAME + 1; ++i) profiler.start_sampler(kTagB);
  // The 257th timer ended the 256th and began nothing; likewise the 17th sampler.
  EXPECT_EQ(count(GlOp::begin_query), MAX_TIMERS_PER_FRAME + MAX_SAMPLERS_PER_FRAME);
  // Begins and ends already balance at 256 + 16 = 272 before the frame is over, because a start
  // past the limit still ends the query before it.
  EXPECT_EQ(count(GlOp::end_query), MAX_TIMERS_PER_FRAME + MAX_SAMPLERS_PER_FRAME);
  // Nothing is left running, so end_frame() must add no further end_query. The count after it is
  // the same 272.
  EXPECT_EQ(profiler.profile(0).timers().running, 0u);
  profiler.end_frame();
  EXPECT_EQ(count(GlOp::end_query), MAX_TIMERS_PER_FRAME + MAX_SAMPLERS_PER_FRAME);

  for (int i = 0; i < 3; ++i) {
    profiler.begin_frame(2 + i);
    profiler.end_frame();
  }
  // The fake returns this value for every query. It is small enough to stay under the time bound
  // that would otherwise turn a timer result into 0.
  f.fake->query_result = 42;
  f.recorder->clear();
  GpuFrameSamples samples = profiler.build_samples();
  ASSERT_THAT(samples.timers, SizeIs(MAX_TIMERS_PER_FRAME));
  ASSERT_THAT(samples.samplers, SizeIs(MAX_SAMPLERS_PER_FRAME));
  EXPECT_EQ(samples.timers.back().time_ns, 42u);
  EXPECT_EQ(samples.samplers.back().count, 42u);
  // Entry i reads query id i, timers first.
  std::vector<test::GlCall> reads = f.recorder->calls_of(GlOp::get_query_object_ui64v);
  ASSERT_THAT(reads, SizeIs(MAX_TIMERS_PER_FRAME + MAX_SAMPLERS_PER_FRAME));
  EXPECT_EQ(reads[0].args, fmt::format("{}, {}", ids[0], gl::QUERY_RESULT));
  // Index 255 is the last timer read. The reads of the 16 samplers start at index 256.
  EXPECT_EQ(reads[255].args, fmt::format("{}, {}", ids[255], gl::QUERY_RESULT));
}

// Four profiles are used in turn. Each round reads the current profile before begin_frame() reuses
// it, so a result is always four rounds old, which gives the driver time to finish the queries.
TEST_F(GpuProfilerCalls, ResultsBelongToTheFrameFourRenderCallsEarlier) {
  GpuProfiler profiler = make();
  profiler.enable_timers();
  std::vector<uint64_t> frame_ids;
  std::vector<size_t> timer_counts;
  for (uint64_t frame = 10; frame < 16; ++frame) {
    // This has to come before begin_frame(), which gives the profile its new frame id.
    GpuFrameSamples samples = profiler.build_samples();
    frame_ids.push_back(samples.frame_id);
    timer_counts.push_back(samples.timers.size());
    profiler.begin_frame(frame);
    // Frame n records n - 9 timers, so each result shows which frame it came from.
    for (uint64_t i = 0; i < frame - 9; ++i) {
      GpuMarker m = profiler.start_timer(i % 2 ? kTagB : kTagA);
    }
    profiler.end_frame();
  }
  // An id of 0 with no timers marks a profile that has not held a frame yet. Frame 10 was recorded
  // in profile 0, which is current again when frame 14 starts, so the fifth read returns 10.
  EXPECT_THAT(frame_ids, ElementsAre(0, 0, 0, 0, 10, 11));
  EXPECT_THAT(timer_counts, ElementsAre(0, 0, 0, 0, 1, 2));
  // Six frames were ended, and 6 modulo 4 is 2. Profile 2 holds frame 12 with its 12 - 9 = 3
  // timers.
  EXPECT_EQ(profiler.current_index(), 2u);
  // Reading takes the entries out: a second read of the same profile finds none.
  GpuFrameSamples first = profiler.build_samples();
  EXPECT_EQ(first.frame_id, 12u);
  EXPECT_THAT(labels(first.timers), ElementsAre("tag a", "tag b", "tag a"));
  EXPECT_THAT(profiler.build_samples().timers, IsEmpty());
}

TEST_F(GpuProfilerCalls, SwitchingAKindDropsItsRecordedEntries) {
  GpuProfiler profiler = make(GpuDebugMethod::None);
  profiler.enable_timers();
  profiler.enable_samplers();
  profiler.begin_frame(1);
  (void)profiler.start_timer(kTagA);
  profiler.start_sampler(kTagA);
  // Switched off mid-frame: the running queries end before their ids are deleted.
  f.recorder->clear();
  profiler.disable_timers();
  profiler.disable_samplers();
  std::vector<std::string> texts = f.recorder->texts();
  // Each kind gives one end_query and four delete_queries, one for each profile: 5 calls for
  // timers, then 5 for samplers, which puts the sampler's end at index 5.
  ASSERT_THAT(texts, SizeIs(10));
  EXPECT_EQ(texts[0], fmt::format("end_query({})", kTime));
  EXPECT_TRUE(texts[1].starts_with("delete_queries("));
  EXPECT_EQ(texts[5], fmt::format("end_query({})", kSamples));
  // The running queries already ended at the switch, so end_frame() must not end them again. The
  // count of 2 covers both kinds since the last clear.
  profiler.end_frame();
  EXPECT_EQ(count(GlOp::end_query), 2u);

  // Back on: the recorded entries named deleted ids, so the frame reads back nothing.
  profiler.enable_timers();
  profiler.enable_samplers();
  for (int i = 0; i < 3; ++i) {
    profiler.begin_frame(2 + i);
    profiler.end_frame();
  }
  // Cleared after the lap, so the empty log checked below shows that build_samples() itself read
  // no query.
  f.recorder->clear();
  GpuFrameSamples samples = profiler.build_samples();
  EXPECT_EQ(samples.frame_id, 1u);
  EXPECT_THAT(samples.timers, IsEmpty());
  EXPECT_THAT(samples.samplers, IsEmpty());
  EXPECT_THAT(f.recorder->calls(), IsEmpty());
}

// A timer result longer than the time from its frame's begin to the read is no elapsed time (a
// driver that lost the query's start returns its clock's reading): it reads 0, with one log line
// for the profiler's life. Sample counts have no such bound and pass unchanged.
TEST_F(GpuProfilerCalls, TimerResultsLongerThanTheirFrameAreDiscarded) {
  constexpr uint64_t kFrameNs = 5'000'000;
  constexpr std::string_view kDiscarded =
      "Discarded 2 of 2 GPU timer results of frame 7: longer than the frame itself, so the driver "
      "lost the start of their queries";
  struct Case {
    uint64_t result;
    uint64_t read_ns;
    size_t discarded;
  };
  // The bound is inclusive. A result of exactly 5,000,000 ns passes, while 5,000,001 reads 0 and
  // counts both timers as discarded.
  const Case cases[] = {
      {2'000'000, 2'000'000, 0},
      {kFrameNs, kFrameNs, 0},
      {kFrameNs + 1, 0, 2},
      {33'000'000'000'000, 0, 2},  // a whole clock reading: hours
  };
  log::CaptureSink sink(log::Level::Warn);
  // Time moves only through advance(), so the span from the frame's begin to the read is exact.
  // The clock is installed before the profiler is made and is declared before its installer, so it
  // outlives it.
  ManualClock clock(1'000'000'000);
  ScopedClock installed(clock);
  GpuProfiler profiler = make(GpuDebugMethod::None);
  profiler.enable_timers();
  profiler.enable_samplers();
  // Removes the warning that enable_samplers() just logged, leaving only discard lines for the
  // final check.
  sink.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    f.fake->query_result = c.result;
    profiler.begin_frame(7);
    (void)profiler.start_timer(kTagA);
    (void)profiler.start_timer(kTagB);
    profiler.start_sampler(kTagA);
    profiler.end_frame();
    // The only advance in each case. The frames after it take no time, so exactly 5 ms lie between
    // the begin of frame 7 and its read.
    clock.advance(std::chrono::nanoseconds(kFrameNs));
    // Three more frames complete the lap of four, so the read finds frame 7 and the next case
    // starts on the same profile again.
    for (size_t i = 1; i < GPU_PROFILE_FRAMES; ++i) {
      profiler.begin_frame(8);
      profiler.end_frame();
    }
    GpuFrameSamples samples = profiler.build_samples();
    ASSERT_EQ(samples.frame_id, 7u);
    ASSERT_THAT(samples.timers, SizeIs(2));
    EXPECT_EQ(samples.timers[0].time_ns, c.read_ns);
    EXPECT_EQ(samples.timers[1].time_ns, c.read_ns);
    EXPECT_EQ(samples.discarded_timers, c.discarded);
    ASSERT_THAT(samples.samplers, SizeIs(1));
    // The same oversized value that zeroes the timers must come through here as it is.
    EXPECT_EQ(samples.samplers[0].count, c.result);
  }
  // Two cases discard results, yet one line is logged: the third case writes it and the fourth
  // stays silent.
  EXPECT_THAT(sink.messages(kQueryLogTarget), ElementsAre(kDiscarded));
}

TEST_F(GpuProfilerCalls, WithoutSampleQuerySupportSamplersStayOffWithOneLine) {
  log::CaptureSink sink(log::Level::Warn);
  GpuProfiler profiler = make(GpuDebugMethod::KHR, /*sample_queries=*/false);
  profiler.enable_samplers();
  EXPECT_THAT(sink.messages(kQueryLogTarget), ElementsAre(kNoSampleQueries));
  profiler.begin_frame(1);
  profiler.start_sampler(kTagA);
  profiler.finish_sampler();
  profiler.end_frame();
  profiler.disable_samplers();
  // No ids are generated, and the later start, finish and disable make no calls either. The method
  // is KHR here, so this also shows that samplers open no debug groups.
  EXPECT_THAT(f.recorder->calls(), IsEmpty());
}

// --- the real driver ---

class GpuProfilerOnDriver : public test::GlFlavourTest {};

// Fills a 32x32 square of the 64x64 framebuffer: 1024 samples without multisampling.
constexpr std::string_view kSquareVertex = R"(
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  gl_Position = vec4(corner - 1.0, 0.0, 1.0);
}
)";
constexpr std::string_view kSquareFragment = R"(
out vec4 color;
void main() { color = vec4(1.0); }
)";

TEST_P(GpuProfilerOnDriver, RecordsRealTimesAndSampleCountsThroughTheCheckedTable) {
  DeviceOptions options;
  options.panic_on_gl_error = true;
  Device device = Device::create(shared_gl(), options);
  gl::GLuint program = build_program(kSquareVertex, kSquareFragment);
  ASSERT_NE(program, 0u);
  // The square has no vertex attributes, since its corners come from gl_VertexID, but a core
  // profile still needs a vertex array bound to draw.
  gl::GLuint vao = gl().gen_vertex_arrays(1)[0];

  log::CaptureSink sink(log::Level::Warn);
  // Through the error-checking layer: any invalid query call would abort the test.
  GpuProfiler profiler(device.shared_gl(), GpuDebugMethod::KHR,
                       device.capabilities().supports_sample_queries);
  profiler.enable_timers();
  profiler.enable_samplers();
  EXPECT_THAT(sink.messages(kQueryLogTarget),
              ElementsAre(is_es() ? kNoSampleQueries : kMacWarning));

  std::vector<GpuFrameSamples> results;
  uint64_t first_frame = 0;
  // Five rounds, because the first round's results come back only on the fifth read, in
  // results[4].
  for (int render = 0; render < 5; ++render) {
    results.push_back(profiler.build_samples());
    uint64_t frame = device.begin_frame();
    // The device chooses the frame ids, so the first one is saved to compare with the oldest
    // result.
    if (render == 0) first_frame = frame;
    profiler.begin_frame(frame);
    {
      GpuMarker clear = profiler.start_timer(kTagA);
      device.reset_draw_target();
      gl().clear(gl::COLOR_BUFFER_BIT);
    }
    // Starting this timer also ends the clear's query, whose marker has already closed its group.
    GpuMarker draw = profiler.start_timer(kTagB);
    profiler.start_sampler(kTagB);
    gl().use_program(program);
    gl().bind_vertex_array(vao);
    // Vertices 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1), shifted by -1. The strip
    // covers clip space from -1 to 0 on both axes, a quarter of the framebuffer.
    gl().draw_arrays(gl::TRIANGLE_STRIP, 0, 4);
    profiler.finish_sampler();
    profiler.end_frame();
    device.end_frame();
  }
  gl().bind_vertex_array(0);
  // Unbound before the delete below, since GL only marks a program for deletion while it is in
  // use.
  gl().use_program(0);
  gl().delete_vertex_arrays(std::vector<gl::GLuint>{vao});
  gl().delete_program(program);

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].frame_id, 0u);
    EXPECT_THAT(results[i].timers, IsEmpty());
  }
  const GpuFrameSamples& oldest = results[4];
  EXPECT_EQ(oldest.frame_id, first_frame);
  EXPECT_THAT(labels(oldest.timers), ElementsAre("tag a", "tag b"));
  uint64_t total_ns = 0;
  for (const GpuTimer& t : oldest.timers) {
    // A wide limit that no real clear or draw should reach, but that a raw clock reading would
    // normally exceed.
    EXPECT_LT(t.time_ns, 10'000'000'000u) << t.tag.label;
    total_ns += t.time_ns;
  }
  // Checked on the sum, because a single short query may legitimately read 0.
  EXPECT_GT(total_ns, 0u);
  if (is_es()) {
    EXPECT_THAT(oldest.samplers, IsEmpty());
  } else {
    ASSERT_THAT(oldest.samplers, SizeIs(1));
    EXPECT_EQ(oldest.samplers[0].count, 32u * 32u);
  }
}

// The square program on `gl`'s current context; 0 (with a failure added) when it does not link.
gl::GLuint square_program(gl::GlFunctionTable& gl, const std::string& prelude) {
  gl::GLuint program = gl.create_program();
  for (auto [type, body] : {std::pair{gl::VERTEX_SHADER, kSquareVertex},
                            std::pair{gl::FRAGMENT_SHADER, kSquareFragment}}) {
    gl::GLuint shader = gl.create_shader(type);
    // The shader bodies carry no version line, so the caller passes the prelude that suits its
    // context.
    gl.shader_source(shader, prelude + std::string(body));
    gl.compile_shader(shader);
    gl.attach_shader(program, shader);
    // An attached shader is only marked for deletion. It lives until the program goes, so nothing
    // has to be freed later.
    gl.delete_shader(shader);
  }
  gl.link_program(program);
  // Compile status is not checked on its own: a shader that failed to compile also makes the link
  // fail and is reported here. ADD_FAILURE does not leave the function, hence the explicit cleanup
  // and return.
  if (gl.get_program_iv(program, gl::LINK_STATUS) == 0) {
    ADD_FAILURE() << "program link failed:\n" << gl.get_program_info_log(program);
    gl.delete_program(program);
    return 0;
  }
  return program;
}

// Timers switched on before a context has drawn anything: some drivers (llvmpipe) lose the start
// of a time query begun before the context's first draw and read it back as the whole of their
// clock's reading. No timer of a frame may read back longer than the frame took.
TEST_P(GpuProfilerOnDriver, TimersOfAContextsFirstFramesStayWithinTheFrame) {
  // A context of its own, with the fixture's kind and size, because the fixture's context may have
  // drawn before and the case depends on the first draw.
  hostgl::ContextOptions context_options;
  context_options.kind = GetParam();
  context_options.width = kWidth;
  context_options.height = kHeight;
  auto created = hostgl::HeadlessContext::create(context_options);
  ASSERT_TRUE(created) << created.error().message;
  std::unique_ptr<hostgl::HeadlessContext> fresh = std::move(created).value();
  fresh->make_current();
  fresh->bind_host_framebuffer();
  {
    // The inner block makes the profiler and the device go away while the new context is still
    // current, so their GL deletes reach the right context. All calls here use this table, not the
    // fixture's gl().
    gl::GlFunctionTable& fgl = *fresh->gl();
    Device device = Device::create(fresh->gl(), DeviceOptions{});
    GpuProfiler profiler(device.shared_gl(), GpuDebugMethod::None, false);
    profiler.enable_timers();
    gl::GLuint program = square_program(fgl, glsl_prelude());
    gl::GLuint vao = fgl.gen_vertex_arrays(1)[0];
    std::vector<GpuFrameSamples> results;
    // Two rounds more than there are profiles, so results[4] and results[5] hold the first two
    // frames the context ever rendered.
    for (size_t render = 0; render < GPU_PROFILE_FRAMES + 2; ++render) {
      results.push_back(profiler.build_samples());
      profiler.begin_frame(device.begin_frame());
      {
        GpuMarker clear = profiler.start_timer(kTagA);
        device.reset_draw_target();
        fgl.clear(gl::COLOR_BUFFER_BIT);
      }
      GpuMarker draw = profiler.start_timer(kTagB);
      fgl.use_program(program);
      fgl.bind_vertex_array(vao);
      fgl.draw_arrays(gl::TRIANGLE_STRIP, 0, 4);
      profiler.end_frame();
      device.end_frame();
    }
    fgl.bind_vertex_array(0);
    fgl.use_program(0);
    fgl.delete_vertex_arrays(std::vector<gl::GLuint>{vao});
    fgl.delete_program(program);
    // The first four reads come from profiles that held no frame yet, so checking starts at index
    // 4.
    for (size_t frame = GPU_PROFILE_FRAMES; frame < results.size(); ++frame) {
      ASSERT_THAT(labels(results[frame].timers), ElementsAre("tag a", "tag b"));
      uint64_t total_ns = 0;
      for (const GpuTimer& t : results[frame].timers) {
        EXPECT_LT(t.time_ns, 1'000'000'000u) << "frame " << frame << ", " << t.tag.label;
        total_ns += t.time_ns;
      }
      // The draw is still timed.
      EXPECT_GT(total_ns, 0u) << "frame " << frame;
    }
  }
  // Makes the fixture's context current again, so whatever runs on it afterwards does not issue
  // calls on the context made here.
  host().make_current();
}

TEST_P(GpuProfilerOnDriver, GroupsAndMarkersReachTheDriverDebugLog) {
  const gl::SharedGl& shared = shared_gl();
  // No query kind is switched on. start_timer() still opens its group, and groups are all this
  // test looks at.
  GpuProfiler profiler(shared, GpuDebugMethod::KHR, false);
  profiler.begin_frame(1);
  {
    GpuMarker outer = GpuMarker::new_(shared, "outer group", GpuDebugMethod::KHR);
    GpuMarker::place(*shared, "single marker", GpuDebugMethod::KHR);
    GpuMarker timer = profiler.start_timer(kTagA);
  }
  profiler.end_frame();

  std::vector<std::string> seen;
  for (const gl::DebugMessage& m : gl().get_debug_messages()) {
    // The driver may log messages of its own, so only those the application inserted are compared.
    if (m.source != gl::DEBUG_SOURCE_APPLICATION) continue;
    seen.push_back(fmt::format("{:#x} {}", m.type, m.message));
  }
  // Markers are destroyed in reverse order, so the timer's group closes before the outer one, and
  // each closing entry repeats its group's text. The type 0x8268 is the 33384 seen in the recorded
  // insert call.
  EXPECT_THAT(seen, ElementsAre("0x8269 outer group", "0x8268 single marker", "0x8269 tag a",
                                "0x826a tag a", "0x826a outer group"));
}

// Parameterised tests run only when instantiated. This runs each driver test once per context
// kind.
VX_INSTANTIATE_GL_FLAVOURS(GpuProfilerOnDriver);

}  // namespace
}  // namespace vexil
