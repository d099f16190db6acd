#include "studio/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/gif_reader.hpp"
#include "support/process.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Match = ThemeRule::Match;

// A clock the test moves by hand.
struct FakeClock {
  source::MonotonicClock::time_point now = source::MonotonicClock::time_point{} + 1000h;
  source::RecorderState::Clock fn() {
    return [this] { return now; };
  }
};

// Worker threads for the session's coroutines, so that one render can be held inside its
// turn while the test drives others.
class Pool {
 public:
  explicit Pool(unsigned threads = 4) : guard_(ctx_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Pool() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    return spawn(std::move(a)).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A render whose on_stopped hook, called once the recording is stopped, blocks until the
// test opens the gate: it keeps its place, path and slot meanwhile.
struct HeldRender {
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
};

RenderRequest request_for(std::string path, std::function<void(const source::SyntheticRecording&)> on_stopped = {}) {
  return RenderRequest{theme::CanvasTheme::EmeraldGold, std::move(path), [](std::size_t) { return 20.0f; }, {},
                       std::move(on_stopped)};
}

// Renders into a directory that does not exist fail at once, after the stop: the tests that
// watch the order need the stop, not the file.
const std::string kUnwritable = "no-such-dir/velmora-session-test/";

TEST(ThemeRule, EachMatchWithItsFallback) {
  struct Case {
    ThemeRule rule;
    std::optional<std::string_view> text;
    theme::CanvasTheme expected;
  } cases[] = {
      {{Match::IgnoringCase, theme::CanvasTheme::EmeraldGold}, "CYBERNEON", theme::CanvasTheme::CyberNeon},
      {{Match::IgnoringCase, theme::CanvasTheme::EmeraldGold}, "cyber-neon", theme::CanvasTheme::EmeraldGold},
      // The command line's lookup answers EmeraldGold for unknown text; another fallback still holds.
      {{Match::IgnoringCase, theme::CanvasTheme::TokyoDark}, "cyber-neon", theme::CanvasTheme::TokyoDark},
      {{Match::IgnoringCase, theme::CanvasTheme::TokyoDark}, "emeraldGOLD", theme::CanvasTheme::EmeraldGold},
      {{Match::IgnoringCase, theme::CanvasTheme::TokyoDark}, std::nullopt, theme::CanvasTheme::TokyoDark},
      {{Match::Exact, theme::CanvasTheme::CyberNeon}, "SunsetRose", theme::CanvasTheme::SunsetRose},
      {{Match::Exact, theme::CanvasTheme::CyberNeon}, "tokyodark", theme::CanvasTheme::CyberNeon},
      {{Match::Exact, theme::CanvasTheme::EmeraldGold}, std::nullopt, theme::CanvasTheme::EmeraldGold},
      {{Match::Always, theme::CanvasTheme::CyberNeon}, "SunsetRose", theme::CanvasTheme::CyberNeon},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.rule.resolve(c.text), c.expected) << static_cast<int>(c.rule.match) << " " << c.text.value_or("(none)");
}

TEST(PathRule, ConfinedRendersStayInsideAsGifs) {
  const PathRule unconfined{};
  for (const char* path : {"/tmp/a.gif", "../x.png", ""}) EXPECT_FALSE(unconfined.refuse_render(path)) << path;

  const PathRule confined{.confine_renders = true, .output = {}};
  for (const char* ok : {"a.gif", "sub/dir/A.GIF", "./x.gif", "a..b.gif"})
    EXPECT_FALSE(confined.refuse_render(ok)) << ok;
  for (const char* outside : {"../x.gif", "/tmp/x.gif", "a/../../b.gif", "..\\x.gif", "\\x.gif", "C:x.gif"})
    EXPECT_EQ(confined.refuse_render(outside),
              "Output path must be a relative path inside the working directory: " + std::string(outside));
  for (const char* other : {"x.png", "gif", ""})
    EXPECT_EQ(confined.refuse_render(other), "Output path must name a .gif file: " + std::string(other));
}

TEST(FrontEndRules, RequestsFillInTheDefaults) {
  const FrontEndRules rules{
      .render_theme = {Match::Exact, theme::CanvasTheme::CyberNeon},
      .snapshot_theme = {Match::Always, theme::CanvasTheme::TokyoDark},
      .gif_path = "d.gif",
      .snapshot_path = "s.png",
      .halo = [](std::size_t i) { return static_cast<float>(i); },
      .paths = {.confine_renders = false, .output = {.beneath = std::nullopt, .refuse_standard_output = true}},
  };
  const RenderRequest defaults = rules.render_request(std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.theme, theme::CanvasTheme::CyberNeon);
  EXPECT_EQ(defaults.path, "d.gif");
  EXPECT_EQ(defaults.halo(7), 7.0f);
  EXPECT_TRUE(defaults.output.refuse_standard_output);
  const RenderRequest given = rules.render_request("SunsetRose", "x.gif");
  EXPECT_EQ(given.theme, theme::CanvasTheme::SunsetRose);
  EXPECT_EQ(given.path, "x.gif");
  const SnapshotRequest snapshot = rules.snapshot_request("SunsetRose", std::nullopt);
  EXPECT_EQ(snapshot.theme, theme::CanvasTheme::TokyoDark);
  EXPECT_EQ(snapshot.path, "s.png");
  EXPECT_TRUE(snapshot.output.refuse_standard_output);
}

TEST(Session, StartClickStopWithTheRecordersClock) {
  const std::string dir = testing::make_temp_dir();
  FakeClock clock;
  Session session(std::make_shared<source::RecorderState>(clock.fn()));
  Pool pool;

  EXPECT_FALSE(session.is_recording());
  pool.run(session.start());
  EXPECT_TRUE(session.is_recording());
  clock.now += 100ms;
  const ClickPosition at = pool.run(session.click(100.1, std::nullopt));
  EXPECT_EQ(at.x, 100.1f);
  EXPECT_EQ(at.y, 360.0f);  // the frame's centre
  const ClickPosition beyond = pool.run(session.click(1e39, 50.0));
  EXPECT_TRUE(std::isinf(beyond.x));
  clock.now += 900ms;

  std::vector<source::ClickPoint> clicks;
  std::uint32_t stopped_frames = 0;
  const std::string path = dir + "/take.gif";
  const auto done = pool.run(session.stop_and_render(request_for(path, [&](const source::SyntheticRecording& r) {
    clicks = r.clicks;
    stopped_frames = r.frame_count;
  })));
  EXPECT_FALSE(session.is_recording());
  ASSERT_FALSE(done.is_busy());
  ASSERT_TRUE(done.outcome().has_value()) << done.outcome().error();
  EXPECT_EQ(done.outcome().value().frames, 15u);  // 1000 ms at 15 fps
  EXPECT_EQ(stopped_frames, 15u);
  EXPECT_EQ(done.outcome().value().bytes, fs::file_size(path));
  EXPECT_EQ(testing::decode_gif(path).frames.size(), 15u);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].timestamp_ms, 100u);
  EXPECT_EQ(clicks[0].x, 100.1f);
  EXPECT_EQ(clicks[0].y, 360.0f);

  // A click without a recording is answered but not stored.
  EXPECT_EQ(pool.run(session.click(std::nullopt, 10.0)).x, 640.0f);
  clicks.assign(1, {});
  const auto failed = pool.run(session.stop_and_render(
      request_for(kUnwritable + "x.gif", [&](const source::SyntheticRecording& r) { clicks = r.clicks; })));
  EXPECT_TRUE(clicks.empty());
  ASSERT_FALSE(failed.is_busy());
  EXPECT_EQ(failed.outcome().error().rfind("Failed to create output file " + kUnwritable + "x.gif: ", 0), 0u)
      << failed.outcome().error();

  const auto shot = pool.run(session.snapshot(SnapshotRequest{theme::CanvasTheme::CyberNeon, dir + "/shot.png", {}}));
  ASSERT_TRUE(shot.outcome().has_value()) << shot.outcome().error();
  EXPECT_EQ(shot.outcome().value(), fs::file_size(dir + "/shot.png"));
  fs::remove_all(dir);
}

TEST(Session, FullQueueIsRefusedAndLeavesTheRecordingRunning) {
  Session session(std::make_shared<source::RecorderState>(), RenderPolicy{.slots = 1, .queue_limit = 0});
  Pool pool;
  HeldRender held;
  auto first = pool.spawn(session.stop_and_render(request_for(kUnwritable + "a.gif", [&](const auto&) {
    held.entered.set_value();
    held.gate_open.wait();
  })));
  held.entered.get_future().wait();

  pool.run(session.start());
  // Refused at once; one that was let in would wait for the held slot.
  auto render = pool.spawn(session.stop_and_render(request_for(kUnwritable + "b.gif")));
  auto snapshot = pool.spawn(session.snapshot(SnapshotRequest{theme::CanvasTheme::CyberNeon, kUnwritable + "c.png", {}}));
  const bool answered = render.wait_for(5s) == std::future_status::ready &&
                        snapshot.wait_for(5s) == std::future_status::ready;
  const bool still_recording = session.is_recording();
  held.gate.set_value();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(render.get().is_busy());
  EXPECT_TRUE(snapshot.get().is_busy());
  EXPECT_TRUE(still_recording);
  EXPECT_FALSE(first.get().is_busy());
  // The place is free again.
  const auto next = pool.run(session.stop_and_render(request_for(kUnwritable + "b.gif")));
  EXPECT_FALSE(next.is_busy());
  EXPECT_FALSE(session.is_recording());
}

TEST(Session, StopWaitsForARenderSlot) {
  Session session(std::make_shared<source::RecorderState>(), RenderPolicy{.slots = 1, .queue_limit = std::nullopt});
  Pool pool;
  HeldRender held;
  auto first = pool.spawn(session.stop_and_render(request_for(kUnwritable + "a.gif", [&](const auto&) {
    held.entered.set_value();
    held.gate_open.wait();
  })));
  held.entered.get_future().wait();

  pool.run(session.start());
  auto second = pool.spawn(session.stop_and_render(request_for(kUnwritable + "b.gif")));
  // Waiting for the slot, it must not have stopped the recording (and so holds no frames).
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(session.is_recording());

  held.gate.set_value();
  EXPECT_FALSE(first.get().is_busy());
  EXPECT_FALSE(second.get().is_busy());
  EXPECT_FALSE(session.is_recording());
}

TEST(Session, RendersToOnePathTakeTurnsOthersGoAhead) {
  Session session(std::make_shared<source::RecorderState>(), RenderPolicy{.slots = 2, .queue_limit = std::nullopt});
  Pool pool;
  std::mutex order_mutex;
  std::vector<std::string> stops;
  auto note = [&](const char* name) {
    return [&, name](const source::SyntheticRecording&) {
      std::lock_guard guard(order_mutex);
      stops.push_back(name);
    };
  };
  HeldRender held;
  auto first = pool.spawn(session.stop_and_render(request_for(kUnwritable + "a.gif", [&](const auto& r) {
    note("first")(r);
    held.entered.set_value();
    held.gate_open.wait();
  })));
  held.entered.get_future().wait();

  // The same file under another spelling waits; another file takes the second slot.
  auto same = pool.spawn(session.stop_and_render(request_for(kUnwritable + "./a.gif", note("same path"))));
  std::this_thread::sleep_for(50ms);
  auto other = pool.spawn(session.stop_and_render(request_for(kUnwritable + "b.gif", note("other path"))));
  const bool other_done = other.wait_for(10s) == std::future_status::ready;
  held.gate.set_value();
  first.get();
  same.get();
  other.get();
  EXPECT_TRUE(other_done);
  EXPECT_EQ(stops, (std::vector<std::string>{"first", "other path", "same path"}));
}

}  // namespace
}  // namespace velmora::studio
