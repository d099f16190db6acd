// The pieces of `velmora render` that need no video tools: click texts and files, the defaults
// it derives, and the render loop's progress, cancellation and input checks on PNG folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/image.hpp"
#include "encode/image_writer.hpp"
#include "studio/session.hpp"
#include "studio/video_render.hpp"
#include "support/process.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using source::ClickPoint;

TEST(RenderClickText, AcceptsWholeMillisecondsAndNumericPositions) {
  struct Case {
    const char* text;
    std::optional<ClickPoint> expected;
  };
  const Case cases[] = {
      {"1200,640,360", ClickPoint{1200, 640.0f, 360.0f}},
      {"0,0.5,+3", ClickPoint{0, 0.5f, 3.0f}},
      {"5,-1,2", ClickPoint{5, -1.0f, 2.0f}},  // read, then refused as outside the recording
      {"1,2", std::nullopt},
      {"1,2,3,4", std::nullopt},
      {"1,,2", std::nullopt},
      {",1,2", std::nullopt},
      {"-1,2,3", std::nullopt},
      {"1.5,2,3", std::nullopt},
      {"a,2,3", std::nullopt},
      {"1,2,3 ", std::nullopt},
      {"1,2,1e3", std::nullopt},
      {"1,nan,2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_click_text(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->timestamp_ms, c.expected->timestamp_ms);
    EXPECT_EQ(got->x, c.expected->x);
    EXPECT_EQ(got->y, c.expected->y);
  }
}

TEST(RenderClicksJson, ReadsClicksAndIgnoresOtherMembers) {
  const auto clicks = parse_clicks_json(R"([
    {"t_ms": 400, "x": 10, "y": 20.5, "button": "left"},
    {"y": 2, "x": 1, "t_ms": 0}
  ])");
  ASSERT_TRUE(clicks.has_value()) << clicks.error();
  ASSERT_EQ(clicks.value().size(), 2u);
  EXPECT_EQ(clicks.value()[0].timestamp_ms, 400u);
  EXPECT_EQ(clicks.value()[0].x, 10.0f);
  EXPECT_EQ(clicks.value()[0].y, 20.5f);
  EXPECT_EQ(clicks.value()[1].timestamp_ms, 0u);  // file order kept; merging sorts
  EXPECT_TRUE(parse_clicks_json("[]").has_value());
}

TEST(RenderClicksJson, SaysWhatIsWrongAndWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[\n  {\"t_ms\": 1,\n", "at line 3 column"},
      {"[{\"t_ms\": 1, \"x\": 2, \"y\": 3},]", "at line 1 column"},
      {"{\"t_ms\": 1}", "expected an array of clicks, found object"},
      {"[{\"t_ms\": 1, \"x\": 2, \"y\": 3}, 5]", "element 2: expected an object, found integer `5`"},
      {"[{\"t_ms\": 1, \"x\": 2, \"y\": 3}, {\"x\": 2, \"y\": 3}]", "element 2: missing `t_ms`"},
      {"[{\"t_ms\": 1, \"y\": 3}]", "element 1: missing `x`"},
      {"[{\"t_ms\": 1, \"x\": 3}]", "element 1: missing `y`"},
      {"[{\"t_ms\": -5, \"x\": 2, \"y\": 3}]", "element 1: `t_ms` must be a whole number"},
      {"[{\"t_ms\": 1.5, \"x\": 2, \"y\": 3}]", "element 1: `t_ms` must be a whole number"},
      {"[{\"t_ms\": \"1\", \"x\": 2, \"y\": 3}]", "element 1: `t_ms` must be a whole number"},
      {"[{\"t_ms\": 1, \"x\": \"2\", \"y\": 3}]", "element 1: `x` must be a number, found string"},
      {"[{\"t_ms\": 1, \"x\": 2, \"y\": null}]", "element 1: `y` must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_clicks_json(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
  }
}

TEST(RenderClicksJson, AClickMayCarryItsOwnZoom) {
  std::vector<ClickZoom> zooms;
  const auto clicks = parse_clicks_json(R"([{"t_ms": 1, "x": 2, "y": 3, "zoom": 2.5},
      {"t_ms": 4, "x": 5, "y": 6}, {"t_ms": 7, "x": 8, "y": 9, "zoom": false}])", &zooms);
  ASSERT_TRUE(clicks.has_value()) << clicks.error();
  EXPECT_EQ(clicks.value().size(), 3u);
  ASSERT_EQ(zooms.size(), 2u);
  EXPECT_EQ(zooms[0].click.timestamp_ms, 1u);
  EXPECT_FLOAT_EQ(zooms[0].zoom, 2.5f);
  EXPECT_EQ(zooms[1].click.timestamp_ms, 7u);
  EXPECT_FLOAT_EQ(zooms[1].zoom, 1.0f);
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"([{"t_ms": 1, "x": 2, "y": 3, "zoom": true}])", "element 1: `zoom` must be a factor or false, found"},
      {R"([{"t_ms": 1, "x": 2, "y": 3, "zoom": "2"}])", "element 1: `zoom` must be a factor or false, found"},
      {R"([{"t_ms": 1, "x": 2, "y": 3, "zoom": 0.5}])", "element 1: `zoom` must be a factor from 1 to 5, found"},
      {R"([{"t_ms": 1, "x": 2, "y": 3}, {"t_ms": 1, "x": 2, "y": 3, "zoom": 9}])",
       "element 2: `zoom` must be a factor from 1 to 5, found"},
  };
  for (const auto& c : bad) {
    const auto got = parse_clicks_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
  }
}

TEST(RenderClicksJson, FileErrorsNameTheFile) {
  const std::string dir = testing::make_temp_dir();
  const std::string bad = dir + "/bad.json";
  std::ofstream(bad) << "[{\"t_ms\": 1, \"x\": 2}]";
  const auto shape = read_clicks_file(bad);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error(), "Invalid clicks file " + bad + ": element 1: missing `y`");
  const auto missing = read_clicks_file(dir + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Invalid clicks file " + dir + "/none.json: No such file or directory");
  fs::remove_all(dir);
}

TEST(RenderClicksJson, FileIsReadUpToTheLimitAndMayBeAFifo) {
  const std::string dir = testing::make_temp_dir();
  const std::string click = "[{\"t_ms\": 1, \"x\": 2, \"y\": 3}]";
  // Padded with blanks to the exact size: the limit itself is allowed, one byte more is not.
  const auto padded = [&](std::size_t size) { return click + std::string(size - click.size(), ' '); };
  std::ofstream(dir + "/limit.json") << padded(kMaxClicksFileBytes);
  std::ofstream(dir + "/over.json") << padded(kMaxClicksFileBytes + 1);
  const auto at_limit = read_clicks_file(dir + "/limit.json");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit.value().size(), 1u);
  const auto over = read_clicks_file(dir + "/over.json");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Invalid clicks file " + dir +
                              "/over.json: larger than 4 MiB: a clicks file holds a JSON array of clicks, some 40 "
                              "bytes each");
  // Process substitution, `--clicks <(make-clicks)`.
  const std::string fifo = dir + "/clicks.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo) << click; });
  const auto piped = read_clicks_file(fifo);
  writer.join();
  ASSERT_TRUE(piped.has_value()) << piped.error();
  EXPECT_EQ(piped.value().size(), 1u);
  fs::remove_all(dir);
}

TEST(RenderClicks, MergeSortsByTimeKeepingTheOrderOfTies) {
  const std::vector<ClickPoint> file{{500, 1, 0}, {100, 2, 0}, {300, 3, 0}};
  const std::vector<ClickPoint> cli{{300, 4, 0}, {0, 5, 0}, {100, 6, 0}};
  const auto merged = merge_clicks(file, cli);
  std::vector<float> order;
  for (const auto& c : merged) order.push_back(c.x);
  EXPECT_EQ(order, (std::vector<float>{5, 2, 6, 3, 4, 1}));
}

TEST(RenderDefaults, AspectsAndOutputNames) {
  EXPECT_EQ(aspect_from_text("16:9"), RenderAspect::Wide);
  EXPECT_EQ(aspect_from_text("1:1"), RenderAspect::Square);
  EXPECT_EQ(aspect_from_text("9:16"), RenderAspect::Portrait);
  for (const char* bad : {"", "4:3", "16:9 ", "16/9", "1:1:1"}) EXPECT_FALSE(aspect_from_text(bad)) << bad;
  EXPECT_EQ(canvas_size(RenderAspect::Wide).width, 1280u);
  EXPECT_EQ(canvas_size(RenderAspect::Wide).height, 720u);
  EXPECT_EQ(canvas_size(RenderAspect::Square).width, 720u);
  EXPECT_EQ(canvas_size(RenderAspect::Square).height, 720u);
  EXPECT_EQ(canvas_size(RenderAspect::Portrait).width, 720u);
  EXPECT_EQ(canvas_size(RenderAspect::Portrait).height, 1280u);

  const std::string dir = testing::make_temp_dir();
  fs::create_directories(dir + "/shots.v2");
  EXPECT_EQ(default_render_output("/videos/demo.take1.mp4"), "demo.take1_studio.gif");
  EXPECT_EQ(default_render_output("clip.webm"), "clip_studio.gif");
  // A folder is named as a whole, dots included, with or without its trailing slash.
  EXPECT_EQ(default_render_output(dir + "/shots.v2"), "shots.v2_studio.gif");
  EXPECT_EQ(default_render_output(dir + "/shots.v2/"), "shots.v2_studio.gif");
  EXPECT_EQ(default_render_output(dir + "/shots.v2//"), "shots.v2_studio.gif");
  // A picture is framed as a still PNG.
  EXPECT_EQ(default_render_output("/shots/screen.PNG"), "screen_studio.png");
  EXPECT_EQ(default_render_output("photo.jpeg"), "photo_studio.png");
  EXPECT_EQ(default_render_output("photo.jpg"), "photo_studio.png");
  fs::remove_all(dir);
}

// A folder of `count` 64x48 PNG frames, frame i a solid grey of 4 * i.
std::string make_frames(const std::string& dir, int count) {
  const std::string folder = dir + "/frames";
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    base::RgbaFrame f(64, 48);
    for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
      f.pixels[p] = f.pixels[p + 1] = f.pixels[p + 2] = static_cast<std::uint8_t>(4 * i);
      f.pixels[p + 3] = 255;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/f%03d.png", i);
    EXPECT_TRUE(encode::save_image(f, folder + name).has_value());
  }
  return folder;
}

TEST(RenderVideo, ReportsProgressAgainstTheEstimatedTotal) {
  const std::string dir = testing::make_temp_dir();
  const std::string frames = make_frames(dir, 12);
  std::vector<RenderProgress> seen;
  VideoRenderRequest request;
  request.input = frames;
  request.output = dir + "/out/";
  request.fps = 6;  // the folder plays at the output rate, so every picture is one frame
  request.progress = [&](const RenderProgress& p) { seen.push_back(p); };
  const auto result = render_video(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result.value().frames, 12u);
  ASSERT_EQ(seen.size(), 12u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].frames_done, i + 1);
    EXPECT_EQ(seen[i].frames_total, std::optional<std::uint64_t>(12));
  }
  std::uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir + "/out")) bytes += fs::file_size(e.path());
  EXPECT_EQ(result.value().bytes, bytes);
  fs::remove_all(dir);
}

TEST(RenderVideo, CancelStopsAndLeavesTheOldOutput) {
  const std::string dir = testing::make_temp_dir();
  const std::string frames = make_frames(dir, 12);
  const std::string output = dir + "/out.gif";
  std::ofstream(output) << "old";
  std::atomic<bool> cancel{false};
  VideoRenderRequest request;
  request.input = frames;
  request.output = output;
  request.cancel = &cancel;
  std::uint64_t done = 0;
  request.progress = [&](const RenderProgress& p) {
    done = p.frames_done;
    if (p.frames_done == 3) cancel.store(true);
  };
  const auto result = render_video(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kRenderCancelled);
  EXPECT_EQ(result.error_kind(), base::ErrorKind::Cancelled);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(testing::read_file(output), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frames", "out.gif"}));
  fs::remove_all(dir);
}

// Refusals carry the kind a front end answers by, whatever their words.
TEST(RenderVideo, RefusalsTellTheirKind) {
  const std::string dir = testing::make_temp_dir();
  const std::string frames = make_frames(dir, 4);
  const struct {
    std::string input, output;
    std::optional<std::uint32_t> fps;
    std::vector<source::ClickPoint> clicks;
    base::ErrorKind kind;
  } cases[] = {
      {frames, dir + "/out.avi", std::nullopt, {}, base::ErrorKind::Unsupported},
      {frames, dir + "/out.gif", 61, {}, base::ErrorKind::InvalidInput},
      {frames, dir + "/out.gif", std::nullopt, {{0, 1e6f, 5.0f}}, base::ErrorKind::InvalidInput},
      {frames, frames + "/inside.gif", std::nullopt, {}, base::ErrorKind::InvalidInput},
      {dir + "/missing.mp4", dir + "/out.gif", std::nullopt, {}, base::ErrorKind::Io},
  };
  for (const auto& c : cases) {
    VideoRenderRequest request;
    request.input = c.input;
    request.output = c.output;
    request.fps = c.fps;
    request.clicks = c.clicks;
    const auto result = render_video(request);
    ASSERT_FALSE(result.has_value()) << c.output;
    EXPECT_EQ(result.error_kind(), c.kind) << result.error();
  }
  fs::remove_all(dir);
}

TEST(RenderVideo, CancelAlsoEndsTheWaitForAFifoInput) {
  const std::string dir = testing::make_temp_dir();
  const std::string fifo = dir + "/in.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir + "/out.gif") << "old";
  std::atomic<bool> cancel{false};
  VideoRenderRequest request;
  request.input = fifo;  // nothing ever writes to it
  request.output = dir + "/out.gif";
  request.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const auto result = render_video(request);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kRenderCancelled);
  EXPECT_EQ(result.error_kind(), base::ErrorKind::Cancelled);
  EXPECT_EQ(testing::read_file(dir + "/out.gif"), "old");
  fs::remove_all(dir);
}

TEST(RenderVideo, ClicksMustLieInsideTheRecording) {
  const std::string dir = testing::make_temp_dir();
  const std::string frames = make_frames(dir, 2);
  struct Case {
    ClickPoint click;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{0, 0.0f, 0.0f}, nullptr},
      {{10, 63.5f, 47.0f}, nullptr},
      // Within half a pixel of an edge: on it.
      {{10, 64.0f, 10.0f}, nullptr},
      {{7, 5.0f, 48.0f}, nullptr},
      {{7, -0.5f, 3.0f}, nullptr},
      {{10, 64.5f, 10.0f}, "Click at 10,64.5,10 lies outside the recording (64x48)"},
      {{7, 5.0f, 48.5f}, "Click at 7,5,48.5 lies outside the recording (64x48)"},
      {{7, -0.51f, 3.0f}, "Click at 7,-0.51,3 lies outside the recording (64x48)"},
  };
  for (const Case& c : cases) {
    VideoRenderRequest request;
    request.input = frames;
    request.output = dir + "/out.gif";
    request.clicks = {c.click};
    const auto result = render_video(request);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  fs::remove_all(dir);
}

TEST(RenderClicks, PositionsWithinHalfAPixelOfAnEdgeLandOnIt) {
  const source::FrameSize size{320, 180};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x, y;
    std::optional<std::pair<float, float>> at;
  } cases[] = {
      {0.0f, 0.0f, {{0.0f, 0.0f}}},
      {160.25f, 90.75f, {{160.25f, 90.75f}}},
      {319.99999f, 179.9f, {{319.0f, 179.9f}}},  // 320 once in single precision
      {319.5f, 179.5f, {{319.5f, 179.5f}}},      // inside: kept as given
      {320.0f, 180.0f, {{319.0f, 179.0f}}},
      {320.49f, 180.49f, {{319.0f, 179.0f}}},
      {-0.5f, -0.25f, {{0.0f, 0.0f}}},
      {320.5f, 10.0f, std::nullopt},
      {10.0f, 180.5f, std::nullopt},
      {-0.51f, 10.0f, std::nullopt},
      {10.0f, -1.0f, std::nullopt},
      {nan, 10.0f, std::nullopt},
      {10.0f, inf, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const auto placed = place_click({1234, c.x, c.y}, size);
    ASSERT_EQ(placed.has_value(), c.at.has_value());
    if (!placed) continue;
    EXPECT_EQ(placed->timestamp_ms, 1234u);
    EXPECT_EQ(placed->x, c.at->first);
    EXPECT_EQ(placed->y, c.at->second);
  }
}

TEST(RenderVideo, TellsOfClicksAfterTheLastFrame) {
  const std::string dir = testing::make_temp_dir();
  const std::string frames = make_frames(dir, 12);
  VideoRenderRequest request;
  request.input = frames;
  request.output = dir + "/out.gif";
  request.fps = 6;  // frame k at k * 1000 / 6 ms: the last at 1833
  request.clicks = {{1833, 1, 1}, {1834, 1, 1}, {0, 1, 1}, {1766230000000, 1, 1}};
  const auto result = render_video(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result.value().late_clicks, 2u);
  EXPECT_EQ(result.value().last_frame_ms, 1833u);
  fs::remove_all(dir);
}

// Two worker threads, so one render can be held in its turn while another asks for one.
class Workers {
 public:
  Workers() : guard_(ctx_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Workers() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future);
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST(RenderVideo, OnTheSessionItTakesARenderPlaceAndLeavesTheRecordingRunning) {
  const std::string dir = testing::make_temp_dir();
  const std::string frames = make_frames(dir, 4);
  Session session(std::make_shared<source::RecorderState>(), RenderPolicy{.slots = 1, .queue_limit = 0});
  Workers workers;
  workers.spawn(session.start()).get();

  // While a render holds the only place, a video render is refused at once.
  std::promise<void> entered, gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  RenderRequest held{theme::CanvasTheme::EmeraldGold, dir + "/missing-dir/held.gif", [](std::size_t) { return 20.0f; }, {},
                     [&](const source::SyntheticRecording&) {
                       entered.set_value();
                       gate_open.wait();
                     }};
  auto first = workers.spawn(session.stop_and_render(held));
  entered.get_future().wait();
  VideoRenderRequest request;
  request.input = frames;
  request.output = dir + "/out.gif";
  auto refused = workers.spawn(session.render_video(request));
  const bool answered = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.set_value();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(refused.get().is_busy());
  EXPECT_FALSE(first.get().is_busy());
  EXPECT_FALSE(fs::exists(dir + "/out.gif"));

  workers.spawn(session.start()).get();
  const auto ran = workers.spawn(session.render_video(request)).get();
  ASSERT_FALSE(ran.is_busy());
  ASSERT_TRUE(ran.outcome().has_value()) << ran.outcome().error();
  EXPECT_EQ(ran.outcome().value().frames, 4u);
  EXPECT_EQ(ran.outcome().value().bytes, fs::file_size(dir + "/out.gif"));
  EXPECT_TRUE(session.is_recording());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::studio
