// The HUD's route table in process: requests go straight to HudRoutes::handle, no sockets.
#include "ui/routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "json/reader.hpp"
#include "support/gif_reader.hpp"
#include "support/process.hpp"
#include "ui/dashboard_page.hpp"

namespace velmora::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 7071;  // not the status answer's 7070, so the two stay apart

HudRequest request(std::string method, std::string path, std::string body = "",
                   std::optional<std::string> origin = std::nullopt, std::optional<std::string> host = std::nullopt) {
  return HudRequest{std::move(method), std::move(path), std::move(body), std::move(origin), std::move(host)};
}

// Runs in a fresh working directory, since the HUD writes its files beneath it.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = testing::make_temp_dir();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  HudResponse handle(const HudRequest& r) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, routes_.handle(r), asio::use_future);
    ctx.run();
    return f.get();
  }
  json::Value json_of(const HudRequest& r) { return json::parse(handle(r).body); }

  std::shared_ptr<source::RecorderState> recorder_ = std::make_shared<source::RecorderState>();
  HudRoutes routes_{recorder_, kPort, 1};
  fs::path previous_;
  std::string dir_;
};

TEST_F(Routes, MethodAndPathSelectTheRoute) {
  const std::string status =
      R"({"auto_zoom":"Cubic-Bezier Easing active","engine":"DirectX 60FPS Frame Buffer","fps":60,"is_recording":false,"port":7070})";
  const std::string presets =
      R"({"aspect_ratios":["16:9","1:1","9:16"],"themes":["EmeraldGold","CyberNeon","TokyoDark","SunsetRose","ObsidianMinimal"]})";
  struct Case {
    const char* method;
    const char* path;
    const char* status;
    const char* content_type;
    std::string body;  // compared whole unless empty and the route has a body of its own
  } cases[] = {
      {"GET", "/", "200 OK", "text/html; charset=utf-8", std::string(dashboard_page())},
      {"GET", "/index.html", "200 OK", "text/html; charset=utf-8", std::string(dashboard_page())},
      {"GET", "/api/status", "200 OK", "application/json", status},
      {"GET", "/api/presets", "200 OK", "application/json", presets},
      {"OPTIONS", "/anything", "200 OK", "text/plain", ""},
      {"OPTIONS", "/api/record/stop", "200 OK", "text/plain", ""},
      {"GET", "/api/status?x=1", "404 Not Found", "text/plain", "Not Found"},
      {"get", "/api/status", "404 Not Found", "text/plain", "Not Found"},
      {"HEAD", "/", "404 Not Found", "text/plain", "Not Found"},
      {"POST", "/api/status", "404 Not Found", "text/plain", "Not Found"},
      {"GET", "/api/record/start", "404 Not Found", "text/plain", "Not Found"},
      {"POST", "/API/capture", "404 Not Found", "text/plain", "Not Found"},
      {"DELETE", "/api/capture", "404 Not Found", "text/plain", "Not Found"},
  };
  for (const auto& c : cases) {
    const HudResponse a = handle(request(c.method, c.path));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.content_type, c.content_type) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  const HudResponse icon = handle(request("GET", "/favicon.ico"));
  EXPECT_EQ(icon.content_type, "image/svg+xml");
  EXPECT_EQ(icon.body.rfind("<svg", 0), 0u);
  EXPECT_FALSE(recorder_->is_recording());  // nothing above touched the recording
}

TEST_F(Routes, HostAndOriginRefusals) {
  const std::string own = "http://127.0.0.1:" + std::to_string(kPort);
  struct Case {
    HudRequest request;
    std::string status;
    std::string error;  // the refusal's message; empty when the request is served
  } cases[] = {
      {request("GET", "/api/status", "", std::nullopt, "127.0.0.1:" + std::to_string(kPort)), "200 OK", ""},
      {request("GET", "/api/status", "", std::nullopt, "LOCALHOST:" + std::to_string(kPort)), "200 OK", ""},
      {request("GET", "/api/status", "", std::nullopt, "localhost:7070"), "403 Forbidden",
       "Host not allowed: localhost:7070"},
      // The Host check comes before the fallbacks.
      {request("OPTIONS", "/x", "", std::nullopt, "evil.example"), "403 Forbidden", "Host not allowed: evil.example"},
      {request("GET", "/nowhere", "", std::nullopt, "evil.example"), "403 Forbidden", "Host not allowed: evil.example"},
      {request("POST", "/api/webhook/render", "1", "http://evil.example"), "403 Forbidden",
       "Cross-origin requests are not allowed: http://evil.example"},
      {request("POST", "/api/record/start", "", "http://localhost:1"), "403 Forbidden",
       "Cross-origin requests are not allowed: http://localhost:1"},
      {request("POST", "/api/webhook/render", "1", own), "200 OK", ""},
      {request("POST", "/api/webhook/render", "1", "http://localhost:" + std::to_string(kPort)), "200 OK", ""},
      // Reading routes and unknown paths do not look at the origin.
      {request("GET", "/api/status", "", "http://evil.example"), "200 OK", ""},
      {request("POST", "/api/nothing", "", "http://evil.example"), "404 Not Found", ""},
  };
  for (const auto& c : cases) {
    const HudResponse a = handle(c.request);
    EXPECT_EQ(a.status, c.status) << c.request.method << " " << c.request.path;
    if (!c.error.empty()) {
      EXPECT_EQ(a.content_type, "application/json");
      EXPECT_EQ(json::parse(a.body).at("error"), c.error);
    }
  }
  EXPECT_FALSE(recorder_->is_recording());  // the refused start did not run
}

TEST_F(Routes, ClickAndWebhookBodies) {
  struct Case {
    const char* body;
    const char* answer;
  } clicks[] = {
      {"", R"({"click":{"x":640.0,"y":360.0},"success":true})"},
      {"not json", R"({"click":{"x":640.0,"y":360.0},"success":true})"},
      {"[1,2]", R"({"click":{"x":640.0,"y":360.0},"success":true})"},
      {R"({"x":"100","y":100})", R"({"click":{"x":640.0,"y":100.0},"success":true})"},
      {R"({"x":100.1,"y":1e39})", R"({"click":{"x":100.0999984741211,"y":null},"success":true})"},
  };
  for (const auto& c : clicks) EXPECT_EQ(handle(request("POST", "/api/record/click", c.body)).body, c.answer) << c.body;
  EXPECT_EQ(handle(request("POST", "/api/webhook/render", "<xml/>")).body, R"({"payload":{},"webhook_status":"accepted"})");
  EXPECT_EQ(handle(request("POST", "/api/webhook/render", R"([3,{"b":1,"a":2.50}])")).body,
            R"({"payload":[3,{"a":2.5,"b":1}],"webhook_status":"accepted"})");
}

TEST_F(Routes, RenderAndCaptureDefaults) {
  EXPECT_EQ(handle(request("POST", "/api/record/start")).body, R"({"message":"Recording session started","success":true})");
  EXPECT_TRUE(recorder_->is_recording());
  // Refused paths leave the recording running.
  const HudResponse outside = handle(request("POST", "/api/record/stop", R"({"output_path":"../x.gif"})"));
  EXPECT_EQ(outside.status, "500 Internal Server Error");
  EXPECT_EQ(json::parse(outside.body).at("error"),
            "Output path must be a relative path inside the working directory: ../x.gif");
  const HudResponse png = handle(request("POST", "/api/record/stop", R"({"output_path":"x.png"})"));
  EXPECT_EQ(json::parse(png.body).at("error"), "Output path must name a .gif file: x.png");
  EXPECT_TRUE(recorder_->is_recording());

  // A theme that is not a string, and no path: EmeraldGold into output_demo.gif.
  const HudResponse rendered = handle(request("POST", "/api/record/stop", R"({"theme":7})"));
  ASSERT_EQ(rendered.status, "200 OK") << rendered.body;
  EXPECT_FALSE(recorder_->is_recording());
  const std::uint64_t size = fs::file_size("output_demo.gif");
  EXPECT_EQ(rendered.body, R"({"bytes":)" + std::to_string(size) + R"(,"file":"output_demo.gif","frames":10,"success":true})");
  const auto gif = testing::decode_gif("output_demo.gif");
  ASSERT_EQ(gif.frames.size(), 10u);
  EXPECT_NEAR(gif.frames[0].rgba[0], 16, 2);
  EXPECT_NEAR(gif.frames[0].rgba[1], 185, 2);
  EXPECT_NEAR(gif.frames[0].rgba[2], 129, 2);

  // The capture reads no body: always CyberNeon into instant_snapshot.png.
  const HudResponse shot = handle(request("POST", "/api/capture", R"({"theme":"SunsetRose","output_path":"x.png"})"));
  ASSERT_EQ(shot.status, "200 OK") << shot.body;
  EXPECT_EQ(shot.body, R"({"bytes":)" + std::to_string(fs::file_size("instant_snapshot.png")) +
                           R"(,"file":"instant_snapshot.png","success":true})");
  EXPECT_FALSE(fs::exists("x.png"));
}

}  // namespace
}  // namespace velmora::ui
