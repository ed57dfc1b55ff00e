/*
 * Measures memory, texture churn and frame-time spread of the engine, and prints them as a table.
 * Peak resident memory only rises during a process's life, so each pair of scene size and caching
 * mode runs in a process of its own: the program starts itself again with a flag, and the child
 * draws, measures and prints one tagged line that the parent reads through a pipe. The program's
 * entry point has to call run_memory_child before its normal work and exit with the code it
 * returns, or the children would not act as children.
 */
#include "bench/frame/memory_row.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/frame/engine_frame.h"
#include "bench/frame/frame_scene.h"
#include "hostgl/headless_context.h"
#include "vexil/src/renderer/renderer.h"

namespace vexil::frame_bench {

namespace {

// Followed by the primitive count and the caching mode, as in "--memory_child=1000,1".
constexpr std::string_view kChildFlag = "--memory_child=";
// Marks the figures in the child's output, so that the parent can find them after anything else
// printed there.
constexpr std::string_view kResultTag = "memory_child_result";
// The closing ratio divides the second size by the first, so the smaller one comes first.
constexpr std::array<int64_t, 2> kMemorySizes{1'000, 10'000};
// Frames drawn before the measured ones: shaders, caches and textures are made there.
constexpr int kWarmUpFrames = 10;
constexpr int kMeasuredFrames = 50;

// The child prints these fields in declaration order and the parent fills them by position, so a
// new or moved field means changing the printf, the sscanf and the initialiser together.
struct ChildFigures {
  // The process's peak resident memory (its own: a count from the kernel's usage records would
  // start from the parent's at the fork).
  uint64_t peak_rss_kib = 0;
  uint64_t texture_cache_bytes = 0;  // the largest after any measured frame
  uint64_t gpu_cache_bytes = 0;
  uint64_t created = 0;  // textures, over the measured frames
  uint64_t deleted = 0;
  // Frames in which texture-cache textures went away (the shared arrays reclaimed), and the
  // textures made and deleted in the other frames.
  uint64_t dropping_frames = 0;
  uint64_t steady_created = 0;
  uint64_t steady_deleted = 0;
  double slowest_over_median = 0;
};

uint64_t texture_cache_bytes(const Renderer& r) {
  uint64_t bytes = 0;
  for (const auto& [id, texture] : r.texture_resolver->texture_cache_map) {
    bytes += texture.size_in_bytes();
  }
  return bytes;
}

// Counts as 0 while the renderer has no GPU cache texture.
uint64_t gpu_cache_bytes(const Renderer& r) {
  if (!r.gpu_cache_texture || !r.gpu_cache_texture->texture) return 0;
  return r.gpu_cache_texture->texture->size_in_bytes();
}

// VmHWM of /proc/self/status, in KiB; 0 when it cannot be read.
uint64_t peak_rss_kib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  uint64_t kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long v = 0;
    // The blank in the format matches any run of white space, so the padding before the number
    // does not matter. Other lines convert nothing and are passed over.
    if (std::sscanf(line, "VmHWM: %llu kB", &v) == 1) {
      kib = v;
      break;
    }
  }
  std::fclose(status);
  return kib;
}

// Draws the warm-up and measured frames and prints the result line. Any failure goes to stderr and
// returns 2, which the parent takes as a row without figures.
int child_main(int64_t count, bool picture_caching) {
  hostgl::ContextOptions options;
  options.kind = gl::ContextKind::Gl;
  options.width = kViewWidth;
  options.height = kViewHeight;
  auto host = hostgl::HeadlessContext::create(options);
  if (!host) {
    std::fprintf(stderr, "no headless context: %s\n", host.error().message.c_str());
    return 2;
  }
  // The engine is created on this context's GL, so the context has to be current first.
  host.value()->make_current();
  host.value()->bind_host_framebuffer();
  const FrameScene scene = make_frame_scene(static_cast<size_t>(count));
  auto made = EngineFrames::create(host.value()->gl(), kViewWidth, kViewHeight, picture_caching);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 2;
  }
  EngineFrames& engine = *made.value();
  Renderer& r = engine.renderer();
  // 8,294,400 bytes, about 7.9 MiB, allocated once and reused for all frames; it is part of the
  // peak reported.
  std::vector<uint8_t> pixels(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  for (int i = 0; i < kWarmUpFrames; ++i) {
    if (!engine.full_frame(scene, pixels)) {
      std::fprintf(stderr, "%s\n", engine.error().c_str());
      return 2;
    }
  }

  ChildFigures figures;
  std::vector<double> seconds;
  for (int i = 0; i < kMeasuredFrames; ++i) {
    // Comparing ids rather than the map's size also catches a frame that drops one texture and
    // adds another.
    std::vector<CacheTextureId> before;
    for (const auto& [id, texture] : r.texture_resolver->texture_cache_map) before.push_back(id);
    // The device's counters are running totals, so a frame's share is the difference between two
    // readings.
    const uint64_t created = r.device.textures_created();
    const uint64_t deleted = r.device.textures_deleted();
    const auto start = std::chrono::steady_clock::now();
    if (!engine.full_frame(scene, pixels)) {
      std::fprintf(stderr, "%s\n", engine.error().c_str());
      return 2;
    }
    // The clock stops before the bookkeeping below, so only the frame itself is timed.
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const uint64_t made_now = r.device.textures_created() - created;
    const uint64_t deleted_now = r.device.textures_deleted() - deleted;
    figures.created += made_now;
    figures.deleted += deleted_now;
    const bool dropped = std::any_of(before.begin(), before.end(), [&](CacheTextureId id) {
      return !r.texture_resolver->texture_cache_map.contains(id);
    });
    // A frame that lost a cache texture is counted apart, so that its reclaiming does not blur the
    // steady creation and deletion rates.
    if (dropped) {
      figures.dropping_frames += 1;
    } else {
      figures.steady_created += made_now;
      figures.steady_deleted += deleted_now;
    }
    figures.texture_cache_bytes = std::max(figures.texture_cache_bytes, texture_cache_bytes(r));
    figures.gpu_cache_bytes = std::max(figures.gpu_cache_bytes, gpu_cache_bytes(r));
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  // Averages the two middle values: with 50 frames these are indices 24 and 25. For an odd count
  // both indices are the same, which gives the middle value itself.
  const double median = (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]) / 2;
  figures.slowest_over_median = median > 0 ? sorted.back() / median : 0;

  // Read after the last frame, so that it covers warm-up and measured frames alike.
  figures.peak_rss_kib = peak_rss_kib();
  std::printf("%s %llu %llu %llu %llu %llu %llu %llu %llu %.4f\n", std::string(kResultTag).c_str(),
              static_cast<unsigned long long>(figures.peak_rss_kib),
              static_cast<unsigned long long>(figures.texture_cache_bytes),
              static_cast<unsigned long long>(figures.gpu_cache_bytes),
              static_cast<unsigned long long>(figures.created),
              static_cast<unsigned long long>(figures.deleted),
              static_cast<unsigned long long>(figures.dropping_frames),
              static_cast<unsigned long long>(figures.steady_created),
              static_cast<unsigned long long>(figures.steady_deleted), figures.slowest_over_median);
  // Output to a pipe is buffered in blocks; flushing sends the line now, however the process ends.
  std::fflush(stdout);
  return 0;
}

// Stays not ok on each early return of run_child, so the table can tell a failed run from one with
// zero figures.
struct Row {
  bool ok = false;
  ChildFigures figures;
};

// Runs this program as a memory child and reads its figures.
Row run_child(int64_t count, bool picture_caching) {
  Row row;
  int fds[2];
  if (pipe(fds) != 0) return row;
  // Built before the fork, so that the child has nothing to allocate between fork and exec.
  const std::string flag =
      std::string(kChildFlag) + std::to_string(count) + "," + (picture_caching ? "1" : "0");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return row;
  }
  if (pid == 0) {
    // The child's standard output becomes the pipe, while its stderr still goes where the parent's
    // does. Both original descriptors are then surplus and are closed.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    char* args[] = {const_cast<char*>("frame_bench"), const_cast<char*>(flag.c_str()), nullptr};
    // Replaces the copied process with a fresh start of the same executable. The call returns only
    // on failure, and _exit then leaves without flushing stdio buffers copied from the parent,
    // whose contents would otherwise appear twice.
    execv("/proc/self/exe", args);
    _exit(127);
  }
  // Without this the parent would itself hold the pipe's write end open, and the read loop would
  // never see the end of the output.
  close(fds[1]);
  std::string out;
  std::array<char, 4096> buf{};
  // Drains the pipe before waiting for the child: a child blocked on a full pipe could not exit,
  // and waiting first would then hang.
  for (ssize_t got; (got = read(fds[0], buf.data(), buf.size())) > 0;) {
    out.append(buf.data(), static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return row;
  // A child killed by a signal or ending with a code other than 0 leaves the row not ok, whatever
  // it printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return row;
  const size_t at = out.find(kResultTag);
  if (at == std::string::npos) return row;
  unsigned long long v[8] = {};
  double ratio = 0;
  // All nine values must convert, so a line cut short is rejected instead of leaving zeros in the
  // figures.
  if (std::sscanf(out.c_str() + at + kResultTag.size(),
                  "%llu %llu %llu %llu %llu %llu %llu %llu %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &v[7], &ratio) != 9) {
    return row;
  }
  row.figures = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], ratio};
  row.ok = true;
  return row;
}

}  // namespace

// Returns the exit code when the flag is among the arguments, and nothing when the program should
// go on as usual. A count of zero or less, or a missing caching part, gives 2.
std::optional<int> run_memory_child(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kChildFlag)) continue;
    long long count = 0;
    int caching = 0;
    if (std::sscanf(argv[i] + kChildFlag.size(), "%lld,%d", &count, &caching) != 2 || count <= 0) {
      std::fprintf(stderr, "bad %s\n", argv[i]);
      return 2;
    }
    return child_main(count, caching != 0);
  }
  return std::nullopt;
}

// Runs the children one after another before printing the table, so that their error messages do
// not land between its rows.
void print_memory_table() {
  std::map<std::pair<int64_t, bool>, Row> rows;
  for (bool caching : {false, true}) {
    for (int64_t n : kMemorySizes) rows[{n, caching}] = run_child(n, caching);
  }
  const auto mb = [](double bytes) { return bytes / (1024.0 * 1024.0); };
  std::printf(
      "\nMemory, desktop GL, the same scene sent again for %d frames after %d warm-up frames, each "
      "process alone\n",
      kMeasuredFrames, kWarmUpFrames);
  std::printf("%6s %7s %9s %9s %9s %9s %9s %7s %9s\n", "N", "caching", "peak RSS", "tex cache",
              "GPU cache", "created/", "deleted/", "drops", "slowest/");
  std::printf("%6s %7s %9s %9s %9s %9s %9s %7s %9s\n", "", "", "MiB", "MiB", "MiB", "frame",
              "frame", "", "median");
  for (bool caching : {false, true}) {
    for (int64_t n : kMemorySizes) {
      const Row& row = rows[{n, caching}];
      if (!row.ok) {
        std::printf("%6lld %7s %9s\n", static_cast<long long>(n), caching ? "on" : "off",
                    "n/m (the child failed)");
        continue;
      }
      const ChildFigures& f = row.figures;
      // Rates are spread over the frames without drops only. With 5 dropping frames of 50, 90
      // textures made in the others give 90 / 45 = 2.00 per frame; if every frame dropped, the
      // rate is shown as 0.
      const uint64_t steady_frames = kMeasuredFrames - f.dropping_frames;
      const auto per_frame = [&](uint64_t v) {
        return steady_frames == 0 ? 0.0
                                  : static_cast<double>(v) / static_cast<double>(steady_frames);
      };
      std::printf("%6lld %7s %9.0f %9.1f %9.1f %9.2f %9.2f %7llu %9.2f\n",
                  static_cast<long long>(n), caching ? "on" : "off",
                  static_cast<double>(f.peak_rss_kib) / 1024.0,
                  mb(static_cast<double>(f.texture_cache_bytes)),
                  mb(static_cast<double>(f.gpu_cache_bytes)), per_frame(f.steady_created),
                  per_frame(f.steady_deleted), static_cast<unsigned long long>(f.dropping_frames),
                  f.slowest_over_median);
    }
  }
  std::printf("Peak RSS, N = %lld over N = %lld:", static_cast<long long>(kMemorySizes[1]),
              static_cast<long long>(kMemorySizes[0]));
  for (bool caching : {false, true}) {
    const Row& small = rows[{kMemorySizes[0], caching}];
    const Row& large = rows[{kMemorySizes[1], caching}];
    // A peak of 0 means that the child could not read it, so no ratio is formed. Peaks of 300 MiB
    // and 150 MiB would print 2.00.
    if (small.ok && large.ok && small.figures.peak_rss_kib > 0) {
      std::printf(" caching %s %.2f", caching ? "on" : "off",
                  static_cast<double>(large.figures.peak_rss_kib) /
                      static_cast<double>(small.figures.peak_rss_kib));
    } else {
      std::printf(" caching %s n/m", caching ? "on" : "off");
    }
  }
  // The goals are only printed for the reader; the figures are not compared with them here.
  std::printf(
      "\nGoals: peak RSS at N = 10000 <= 400 MB, N = 10000 over N = 1000 <= 10, created/frame = 0, "
      "slowest/median <= 2\n"
      "created/, deleted/: textures per measured frame, leaving out the frames in which "
      "texture-cache textures went away (drops: the shared arrays reclaimed after 5 s above "
      "5 MiB)\n");
}

}  // namespace vexil::frame_bench
