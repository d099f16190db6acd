// The Web HUD through the real binary, over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "json/reader.hpp"
#include "studio/gif_reader.hpp"
#include "support/process.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  std::string raw;
  std::string status_line;
  std::string head;
  std::string body;
};

Answer split_answer(const std::string& raw) {
  Answer a{raw, "", "", ""};
  const auto sep = raw.find("\r\n\r\n");
  if (sep == std::string::npos) return a;
  a.head = raw.substr(0, sep + 2);
  a.body = raw.substr(sep + 4);
  a.status_line = raw.substr(0, raw.find("\r\n"));
  return a;
}

// Sends the segments (pausing between them) and reads until the server closes.
Answer exchange(int port, const std::vector<std::string>& segments, std::chrono::milliseconds pause = 0ms,
                std::chrono::seconds read_timeout = 30s, bool close_after_sending = false) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<long>(read_timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    (void)send(fd, segments[i].data(), segments[i].size(), MSG_NOSIGNAL);
  }
  if (close_after_sending) shutdown(fd, SHUT_WR);
  std::string raw;
  char buf[65536];
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return split_answer(raw);
}

// The port of the server the test talks to, for the Host header of `post` (none while 0).
int host_port = 0;

std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  const std::string host = host_port ? "Host: 127.0.0.1:" + std::to_string(host_port) + "\r\n" : "";
  return "POST " + path + " HTTP/1.1\r\n" + host + extra_headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The port a HUD's start line names; 0 when the line names none.
int port_from_start_line(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)")) ? std::stoi(m[1]) : 0;
}

class Hud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = make_temp_dir();
    server_ = new ChildProcess({"ui", "--port", "0"}, dir_);
    start_line_ = server_->read_line(20s).value_or("");
    port_ = port_from_start_line(start_line_);
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << start_line_;
    host_port = port_;
  }
  Answer send(const std::string& request) { return exchange(port_, {request}); }
  json::Value json_body(const std::string& request) { return json::parse(send(request).body); }

  static inline std::string dir_;
  static inline ChildProcess* server_ = nullptr;
  static inline std::string start_line_;
  static inline int port_ = 0;
};

const std::string kCors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\nConnection: close\r\n";

TEST_F(Hud, StartLineNamesTheBoundPort) {
  EXPECT_EQ(start_line_, "\x1b[1;32m[VELMORA]\x1b[0m Web HUD Live: \x1b[1;36mhttp://127.0.0.1:" +
                             std::to_string(port_) + "\x1b[0m");
}

TEST_F(Hud, RoutingEdges) {
  const auto q = send("GET /api/status?x=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(q.raw, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n" + kCors + "\r\nNot Found");
  EXPECT_EQ(send("get /api/status HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(send("HEAD / HTTP/1.1\r\n\r\n").raw, q.raw);
  EXPECT_EQ(send("POST /api/status HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(send("OPTIONS /anything HTTP/1.1\r\n\r\n").raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" + kCors + "\r\n");
  // Two tokens are enough; one gets no answer at all.
  const auto page = send("GET /\r\n\r\n");
  EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(send("GET\r\n\r\n").raw.empty());
  EXPECT_TRUE(exchange(port_, {}, 0ms, 30s, true).raw.empty());  // connect, then close without sending
  // A request whose sender stops writing is served from what arrived.
  EXPECT_EQ(exchange(port_, {"GET /api/presets HTTP/1.1\r\n"}, 0ms, 30s, true).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(send("GET /api/presets HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
}

TEST_F(Hud, DashboardPageIsServedWithItsByteLength) {
  for (const char* path : {"/", "/index.html"}) {
    const auto a = send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(a.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(a.body.find("<title>Velmora \u2014 Studio-Grade Screen Recording &amp; Auto-Zoom</title>"), std::string::npos);
    std::size_t chars = 0;
    for (unsigned char c : a.body) chars += (c & 0xC0) != 0x80;
    EXPECT_GT(a.body.size(), chars);
  }
}

TEST_F(Hud, StatusAndPresetsAnswers) {
  const auto status = send("GET /api/status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status.raw.substr(0, status.raw.find("Access")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(status.body.size()) + "\r\n");
  EXPECT_TRUE(std::regex_match(status.body, std::regex(
      R"(\{"auto_zoom":"Cubic-Bezier Easing active","engine":"DirectX 60FPS Frame Buffer","fps":60,"is_recording":(true|false),"port":7070\})")));
  EXPECT_EQ(send("GET /api/presets HTTP/1.1\r\n\r\n").body,
            "{\"aspect_ratios\":[\"16:9\",\"1:1\",\"9:16\"],\"themes\":[\"EmeraldGold\",\"CyberNeon\",\"TokyoDark\",\"SunsetRose\",\"ObsidianMinimal\"]}");
}

TEST_F(Hud, ClickEchoesSinglePrecisionValues) {
  struct Case {
    std::string body;
    std::string echo;
  } cases[] = {
      {"{\"x\":100.1,\"y\":1e39}", "{\"click\":{\"x\":100.0999984741211,\"y\":null},\"success\":true}"},
      {"{\"x\":\"100\",\"y\":100}", "{\"click\":{\"x\":640.0,\"y\":100.0},\"success\":true}"},
      {"not json", "{\"click\":{\"x\":640.0,\"y\":360.0},\"success\":true}"},
      {"[1,2]", "{\"click\":{\"x\":640.0,\"y\":360.0},\"success\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(post("/api/record/click", c.body)).body, c.echo) << c.body;
  // Bare line feeds end no head: the body counts as empty.
  EXPECT_EQ(send("POST /api/record/click HTTP/1.1\nContent-Length: 17\n\n{\"x\":1.5,\"y\":2.5}").body,
            "{\"click\":{\"x\":640.0,\"y\":360.0},\"success\":true}");
}

TEST_F(Hud, WebhookEchoesParsedBody) {
  EXPECT_EQ(send(post("/api/webhook/render", "[3,{\"b\":1,\"a\":2.50}]")).body,
            "{\"payload\":[3,{\"a\":2.5,\"b\":1}],\"webhook_status\":\"accepted\"}");
  EXPECT_EQ(send(post("/api/webhook/render", "<xml/>")).body, "{\"payload\":{},\"webhook_status\":\"accepted\"}");
}

TEST_F(Hud, CaptureWritesTheFixedSnapshot) {
  const auto v = json_body(post("/api/capture", "{\"theme\":\"SunsetRose\"}"));
  EXPECT_EQ(v.at("file"), "instant_snapshot.png");
  EXPECT_EQ(v.at("success"), true);
  EXPECT_EQ(v.at("bytes").get<std::uint64_t>(), fs::file_size(dir_ + "/instant_snapshot.png"));
}

// The recording is shared by every connection, so its whole story is one test.
TEST_F(Hud, RecordingLifecycleAndRenderRules) {
  EXPECT_EQ(send(post("/api/record/start", "")).body, "{\"message\":\"Recording session started\",\"success\":true}");
  EXPECT_EQ(json_body("GET /api/status HTTP/1.1\r\n\r\n").at("is_recording"), true);
  send(post("/api/record/click", "{\"x\":840,\"y\":480}"));

  // Paths outside the working directory are refused before the recording stops.
  for (const char* bad : {"../x.gif", "/tmp/velmora-abs.gif", "a/../../b.gif", "..\\\\x.gif"}) {
    const auto a = send(post("/api/record/stop", std::string("{\"output_path\":\"") + bad + "\"}"));
    EXPECT_EQ(a.status_line, "HTTP/1.1 500 Internal Server Error") << bad;
    EXPECT_NE(json::parse(a.body).at("error").get<std::string>().find("relative path inside the working directory"),
              std::string::npos);
    EXPECT_EQ(json_body("GET /api/status HTTP/1.1\r\n\r\n").at("is_recording"), true) << bad;
  }
  EXPECT_FALSE(fs::exists("/tmp/velmora-abs.gif"));

  // Headers and body in separate segments: the body still counts.
  const std::string body = "{\"theme\":\"cyberneon\",\"output_path\":\"split.gif\"}";
  const std::string request = post("/api/record/stop", body);
  const auto split = exchange(port_, {request.substr(0, request.size() - body.size()), body}, 300ms);
  ASSERT_EQ(split.status_line, "HTTP/1.1 200 OK") << split.raw;
  const auto v = json::parse(split.body);
  EXPECT_EQ(v.at("file"), "split.gif");
  EXPECT_EQ(v.at("frames"), 10);
  EXPECT_EQ(v.at("success"), true);
  EXPECT_EQ(v.at("bytes").get<std::uint64_t>(), fs::file_size(dir_ + "/split.gif"));
  EXPECT_EQ(split.body, "{\"bytes\":" + std::to_string(fs::file_size(dir_ + "/split.gif")) +
                            ",\"file\":\"split.gif\",\"frames\":10,\"success\":true}");
  const auto gif = decode_gif(dir_ + "/split.gif");
  ASSERT_EQ(gif.frames.size(), 10u);
  // "cyberneon" is not an exact name: the render falls back to EmeraldGold (16, 185, 129).
  EXPECT_NEAR(gif.frames[0].rgba[0], 16, 2);
  EXPECT_NEAR(gif.frames[0].rgba[1], 185, 2);
  EXPECT_NEAR(gif.frames[0].rgba[2], 129, 2);
  EXPECT_EQ(json_body("GET /api/status HTTP/1.1\r\n\r\n").at("is_recording"), false);

  // Defaults, and an export failure reported as 500.
  const auto defaults = json_body(post("/api/record/stop", "{\"theme\":7}"));
  EXPECT_EQ(defaults.at("file"), "output_demo.gif");
  EXPECT_TRUE(fs::exists(dir_ + "/output_demo.gif"));
  const auto empty = send(post("/api/record/stop", "{\"output_path\":\"\"}"));
  EXPECT_EQ(empty.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(json::parse(empty.body).at("error"), "Failed to create output file : No such file or directory");
}

TEST_F(Hud, OversizeHeadAndBodyAreRefused) {
  const auto head = send("GET / HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(head.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  const auto body = send("POST /api/webhook/render HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n{}");
  EXPECT_EQ(body.status_line, "HTTP/1.1 413 Payload Too Large");
  // A large body within the limit is read in full.
  const std::string big = "[\"" + std::string(200000, 'x') + "\"]";
  EXPECT_EQ(send(post("/api/webhook/render", big)).body, "{\"payload\":" + big + ",\"webhook_status\":\"accepted\"}");
}

TEST_F(Hud, CrossSiteRequestsAreRefused) {
  const auto foreign = send(post("/api/record/start", "", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(foreign.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_NE(foreign.head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_TRUE(json::parse(foreign.body).contains("error"));
  EXPECT_EQ(json_body("GET /api/status HTTP/1.1\r\n\r\n").at("is_recording"), false);
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(send(post("/api/webhook/render", "1", own)).status_line, "HTTP/1.1 200 OK");
  const std::string local = "Origin: http://localhost:" + std::to_string(port_) + "\r\n";
  EXPECT_EQ(send(post("/api/webhook/render", "1", local)).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(send(post("/api/webhook/render", "1", "Origin: http://localhost:1\r\n")).status_line, "HTTP/1.1 403 Forbidden");
}

TEST(HudConcurrency, StatusIsAnsweredWhileARenderRuns) {
  const std::string dir = make_temp_dir();
  ChildProcess server({"ui", "--port", "0"}, dir);
  const int port = port_from_start_line(server.read_line(20s).value_or(""));
  ASSERT_GT(port, 0);
  host_port = port;
  // Never started: the stop renders a full 45-frame recording.
  std::atomic<bool> render_done{false};
  std::string render_status;
  std::thread render([&] {
    render_status = exchange(port, {post("/api/record/stop", "{\"output_path\":\"long.gif\"}")}).status_line;
    render_done = true;
  });
  int answered_during_render = 0;
  while (!render_done) {
    if (exchange(port, {"GET /api/status HTTP/1.1\r\n\r\n"}).status_line == "HTTP/1.1 200 OK" && !render_done)
      ++answered_during_render;
  }
  render.join();
  EXPECT_EQ(render_status, "HTTP/1.1 200 OK");
  EXPECT_GT(answered_during_render, 0);
  fs::remove_all(dir);
}

TEST(HudBind, PortInUseIsReported) {
  const std::string dir = make_temp_dir();
  ChildProcess first({"ui", "--port", "0"}, dir);
  const int port = port_from_start_line(first.read_line(20s).value_or(""));
  ASSERT_GT(port, 0);
  const auto second = run_velmora({"ui", "--port", std::to_string(port)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.out.empty());
  EXPECT_EQ(second.err.rfind("Error: \"Failed to bind on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << second.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::testing
