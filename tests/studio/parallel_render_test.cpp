// The parallel render: the same bytes as the one-thread render for any pool and any timing,
// a bounded number of frames in flight, a caller that keeps running, and files that decoders
// written elsewhere read with the same pixels.
#include "studio/parallel_render.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/gif_reader.hpp"
#include "support/process.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

source::SyntheticRecording recording_of(std::size_t frames, std::uint64_t second_click_ms = 50) {
  source::SyntheticRecording r;
  r.frame_count = static_cast<std::uint32_t>(frames);
  r.clicks = {{0, 500.0f, 320.0f}, {second_click_ms, 840.0f, 480.0f}};
  r.duration_ms = 60;
  return r;
}

// The halo rules of the three front ends.
float demo_halo(std::size_t i) { return static_cast<float>(12 + 3 * (i % 8)); }
float hud_halo(std::size_t) { return 25.0f; }
float mcp_halo(std::size_t i) { return static_cast<float>(10 + 3 * (i % 10)); }

class ParallelRenderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
};

// A pool whose jobs sleep a random while first, so frames finish in a shuffled order.
void shuffle_completion(RenderPool& pool, unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto mutex = std::make_shared<std::mutex>();
  pool.before_job = [rng, mutex](std::size_t) {
    int ms = 0;
    {
      std::lock_guard lock(*mutex);
      ms = static_cast<int>((*rng)() % 6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
}

TEST_F(ParallelRenderTest, SameBytesAsOneThreadForEveryPoolAndTiming) {
  // More frames than the largest pool keeps in flight, so the window wraps.
  const auto recording = recording_of(21);
  const struct {
    const char* name;
    HaloRule halo;
    theme::CanvasTheme theme;
  } rules[] = {{"demo", demo_halo, theme::CanvasTheme::SunsetRose},
               {"hud", hud_halo, theme::CanvasTheme::EmeraldGold},
               {"mcp", mcp_halo, theme::CanvasTheme::CyberNeon}};
  const struct {
    unsigned threads;
    bool shuffled;
  } pools[] = {{1, false}, {2, false}, {3, false}, {8, false}, {8, true}, {3, true}};
  for (const auto& rule : rules) {
    const std::string reference = path(std::string(rule.name) + "_single.gif");
    ASSERT_TRUE(render_recording(recording, rule.theme, rule.halo, reference).has_value());
    const std::string expected = testing::read_file(reference);
    for (const auto& p : pools) {
      runtime::Runtime rt(p.threads);
      RenderPool pool = RenderPool::of(rt);
      if (p.shuffled) shuffle_completion(pool, p.threads * 7919u);
      const std::string out = path(std::string(rule.name) + "_" + std::to_string(p.threads) + ".gif");
      const auto written = render_recording(recording, rule.theme, rule.halo, out, {}, &pool);
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(written.value(), expected.size());
      EXPECT_EQ(testing::read_file(out), expected)
          << rule.name << " with " << p.threads << " threads" << (p.shuffled ? ", shuffled" : "");
    }
  }
}

TEST_F(ParallelRenderTest, FramesInFlightStayWithinTheBound) {
  // Eight workers but a pool that claims two: the render may keep four frames in flight.
  // Frame 0 finishes last of its window, so an unbounded render would start every frame.
  runtime::Runtime rt(8);
  RenderPool pool(rt.worker_context().get_executor(), 2);
  RenderProbe probe;
  pool.probe = &probe;
  pool.before_job = [](std::size_t i) {
    if (i % 6 == 0) std::this_thread::sleep_for(20ms);
  };
  const auto recording = recording_of(18);
  const auto written = render_recording(recording, theme::CanvasTheme::EmeraldGold, hud_halo, path("b.gif"), {}, &pool);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(pool.in_flight_limit(), 4u);
  EXPECT_LE(probe.max_alive.load(), pool.in_flight_limit());
  EXPECT_GE(probe.max_alive.load(), 2u);  // and it did run frames side by side
  EXPECT_EQ(probe.jobs.load(), 18u);
  EXPECT_EQ(probe.alive.load(), 0u);
}

TEST_F(ParallelRenderTest, AwaitingCallerKeepsServingItsThread) {
  // The render is awaited on an io_context that also runs a ticking timer: the ticks go on
  // while the frames are made elsewhere, and two renders sharing the pool both finish right.
  runtime::Runtime rt(3);
  RenderPool pool = RenderPool::of(rt);
  pool.before_job = [](std::size_t) { std::this_thread::sleep_for(5ms); };
  const auto recording = recording_of(12);
  ASSERT_TRUE(render_recording(recording, theme::CanvasTheme::CyberNeon, mcp_halo, path("ref.gif")).has_value());

  asio::io_context caller(1);
  int ticks = 0;
  int finished = 0;
  bool done = false;
  std::vector<base::Outcome<std::uint64_t>> results(2);
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(caller);
        while (!done) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  for (int k = 0; k < 2; ++k)
    asio::co_spawn(
        caller,
        [&, k]() -> asio::awaitable<void> {
          results[k] = co_await render_recording_async(recording, theme::CanvasTheme::CyberNeon, mcp_halo,
                                                       path("a" + std::to_string(k) + ".gif"), {}, pool);
          if (++finished == 2) done = true;
        },
        asio::detached);
  caller.run();
  const std::string expected = testing::read_file(path("ref.gif"));
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(results[k].has_value()) << results[k].error();
    EXPECT_EQ(testing::read_file(path("a" + std::to_string(k) + ".gif")), expected);
  }
  // 24 frames of at least 5 ms on 3 threads: the caller's thread saw many of its ticks.
  EXPECT_GE(ticks, 10);
}

TEST_F(ParallelRenderTest, FailedFrameEndsTheRenderAfterItsJobsAndLeavesThePathAlone) {
  runtime::Runtime rt(4);
  RenderPool pool = RenderPool::of(rt);
  RenderProbe probe;
  pool.probe = &probe;
  pool.before_job = [](std::size_t i) {
    std::this_thread::sleep_for(2ms);
    if (i == 5) throw std::runtime_error("no memory for frame 5");
  };
  const std::string out = path("keep.gif");
  { std::ofstream(out) << "previous"; }
  const auto written = render_recording(recording_of(30), theme::CanvasTheme::EmeraldGold, hud_halo, out, {}, &pool);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Failed to encode GIF frame: no memory for frame 5");
  EXPECT_EQ(testing::read_file(out), "previous");
  EXPECT_EQ(probe.alive.load(), 0u);          // every started job was awaited
  EXPECT_LT(probe.jobs.load(), 30u);          // and no more were started after the failure
  EXPECT_EQ(fs::directory_iterator(dir_)->path(), out);  // no temporary left beside it

  const auto empty = render_recording(recording_of(0), theme::CanvasTheme::EmeraldGold, hud_halo, out, {}, &pool);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Cannot encode empty frame sequence");
}

TEST_F(ParallelRenderTest, DemoBinaryWritesTheInProcessRender) {
  // The demo stamps its second click by the wall clock, about 50 ms after the first; the file
  // must be the in-process one-thread render for one of those stamps.
  testing::RunOptions options;
  options.working_dir = dir_;
  const auto r = testing::run_velmora({"demo", "-t", "SunsetRose", "-o", "demo.gif"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"((\d+) frames\))")));
  const auto frames = static_cast<std::size_t>(std::stoul(m[1]));
  const std::string produced = testing::read_file(path("demo.gif"));
  bool matched = false;
  for (std::uint64_t t = 50; t <= 120 && !matched; ++t) {
    const std::string out = path("inproc.gif");
    ASSERT_TRUE(render_recording(recording_of(frames, t), theme::CanvasTheme::SunsetRose, demo_halo, out).has_value());
    matched = testing::read_file(out) == produced;
  }
  EXPECT_TRUE(matched) << "no second-click time in 50..120 ms gives the demo's bytes";
}

bool succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(ParallelRenderTest, OutsideDecodersReadTheSamePixels) {
  runtime::Runtime rt(4);
  const RenderPool pool = RenderPool::of(rt);
  const std::string gif = path("d.gif");
  ASSERT_TRUE(render_recording(recording_of(6), theme::CanvasTheme::TokyoDark, demo_halo, gif, {}, &pool).has_value());
  const auto decoded = testing::decode_gif(gif);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.frames.size(), 6u);
  std::string giflib;
  for (const auto& f : decoded.frames) giflib.append(f.rgba.begin(), f.rgba.end());

  const bool ffmpeg = have_tool("ffmpeg");
  const bool convert = fs::exists("/usr/bin/convert");
  if (!ffmpeg && !convert) GTEST_SKIP() << "neither ffmpeg nor ImageMagick is installed";
  if (ffmpeg) {
    const std::string raw = path("ffmpeg.rgba");
    ASSERT_TRUE(succeeds("timeout 60 ffmpeg -v error -nostdin -i " + gif +
                         " -fps_mode passthrough -f rawvideo -pix_fmt rgba -y " + raw));
    EXPECT_TRUE(testing::read_file(raw) == giflib) << "ffmpeg decodes other pixels";
  }
  if (convert) {
    const std::string raw = path("magick.rgba");
    ASSERT_TRUE(succeeds("timeout 60 /usr/bin/convert " + gif + " -coalesce -depth 8 rgba:" + raw));
    EXPECT_TRUE(testing::read_file(raw) == giflib) << "ImageMagick decodes other pixels";
  }
}

}  // namespace
}  // namespace velmora::studio
