// The Web HUD through the real binary, over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "source/recorder.hpp"
#include "json/reader.hpp"
#include "platform/limits.hpp"
#include "runtime/runtime.hpp"
#include "studio/parallel_render.hpp"
#include "support/gif_reader.hpp"
#include "support/process.hpp"
#include "ui/server.hpp"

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
  EXPECT_EQ(json::parse(empty.body).at("error"), "Output path must name a .gif file: ");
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

TEST_F(Hud, HostHeaderMustNameThisServer) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host_line;
    std::string status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"", "HTTP/1.1 200 OK"},  // no Host: not a browser
      {"Host: 127.0.0.1\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: rebound.example:" + port + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost:1\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    for (const char* request_line : {"GET /api/status HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", "OPTIONS /x HTTP/1.1\r\n"}) {
      const auto a = send(request_line + c.host_line + "\r\n");
      EXPECT_EQ(a.status_line, c.status) << request_line << c.host_line;
      if (c.status == "HTTP/1.1 403 Forbidden") {
        EXPECT_NE(a.head.find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(a.head.find(kCors), std::string::npos);
        EXPECT_TRUE(json::parse(a.body).at("error").is_string()) << a.body;
      }
    }
  }
  // A refused render leaves the recording alone.
  send(post("/api/record/start", ""));
  EXPECT_EQ(send("POST /api/record/stop HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n").status_line,
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(json_body("GET /api/status HTTP/1.1\r\n\r\n").at("is_recording"), true);
  EXPECT_EQ(send(post("/api/record/stop", "{\"output_path\":\"host.gif\"}")).status_line, "HTTP/1.1 200 OK");
}

TEST_F(Hud, FaviconIsServed) {
  const auto a = send("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(a.head.find("Content-Type: image/svg+xml\r\n"), std::string::npos);
  EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(a.body.rfind("<svg", 0), 0u);
  EXPECT_NE(a.body.find("#10b981"), std::string::npos);
}

TEST_F(Hud, HeadEndingsAndSplitBlankLines) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
  // Lines ended by LF, blank line CR LF: complete without the client closing.
  EXPECT_EQ(exchange(port_, {"GET /api/status HTTP/1.1\n" + host + "\n\r\n"}, 0ms, 5s).status_line, "HTTP/1.1 200 OK");
  // Heads of 8194 and 8196 bytes are served whether or not their blank line comes apart.
  for (std::size_t total : {8194u, 8196u}) {
    const std::string start = "GET /api/presets HTTP/1.1\r\n" + host + "\r\nX-Fill: ";
    const std::string head = start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), total);
    EXPECT_EQ(send(head).status_line, "HTTP/1.1 200 OK") << total;
    EXPECT_EQ(exchange(port_, {head.substr(0, total - 2), "\r\n"}, 200ms).status_line, "HTTP/1.1 200 OK") << total;
  }
}

// A HUD in this process, so its deadlines and limits can be set; stopped by cancelling its task.
class InProcessHud {
 public:
  explicit InProcessHud(ui::HudServerOptions options, unsigned workers = 2)
      : runtime_(workers), recorder_(std::make_shared<source::RecorderState>()), dir_(make_temp_dir()),
        previous_dir_(fs::current_path()) {
    fs::current_path(dir_);  // renders write into the working directory
    std::promise<std::uint16_t> bound;
    auto bound_port = bound.get_future();
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    asio::co_spawn(runtime_.main_context(), ui::run_hud_server(runtime_, 0, recorder_, std::move(options)),
                   asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr, base::Status) {}));
    thread_ = std::thread([this] { runtime_.main_context().run(); });
    port_ = bound_port.wait_for(20s) == std::future_status::ready ? bound_port.get() : 0;
    host_port = port_;
  }
  ~InProcessHud() {
    asio::post(runtime_.main_context(), [this] { stop_.emit(asio::cancellation_type::terminal); });
    thread_.join();
    fs::current_path(previous_dir_);
    fs::remove_all(dir_);
  }
  int port() const { return port_; }
  source::RecorderState& recorder() { return *recorder_; }

 private:
  runtime::Runtime runtime_;
  std::shared_ptr<source::RecorderState> recorder_;
  std::string dir_;
  fs::path previous_dir_;
  asio::cancellation_signal stop_;
  std::thread thread_;
  int port_ = 0;
};

// A connected client socket; `receive_buffer` > 0 shrinks its receive buffer first.
int connect_client(int port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the socket within the time (EOF or reset), reading what it sent.
bool closed_by_server(int fd, std::chrono::milliseconds within, std::string* received = nullptr) {
  const auto end = std::chrono::steady_clock::now() + within;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (received) received->append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

TEST(HudDeadlines, StalledRequestGets408SilentClientNothing) {
  ui::HudServerOptions options;
  options.read_timeout = 200ms;
  InProcessHud hud(options);
  ASSERT_GT(hud.port(), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = exchange(hud.port(), {"GET /api/status HTTP/1.1\r\n"}, 0ms, 5s);
  EXPECT_EQ(stalled.raw, "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n" + kCors +
                             "\r\nRequest Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Connected, sends nothing, keeps its side open: closed without an answer.
  const int silent = connect_client(hud.port());
  std::string got;
  EXPECT_TRUE(closed_by_server(silent, 4s, &got));
  EXPECT_TRUE(got.empty()) << got;
  close(silent);
  EXPECT_EQ(exchange(hud.port(), {"GET /api/status HTTP/1.1\r\n\r\n"}).status_line, "HTTP/1.1 200 OK");
}

TEST(HudDeadlines, ClientThatNeverReadsIsClosed) {
  ui::HudServerOptions options;
  options.write_timeout = 300ms;
  InProcessHud hud(options);
  ASSERT_GT(hud.port(), 0);
  const std::string body = "[\"" + std::string(1000000, 'x') + "\"]";
  const int fd = connect_client(hud.port(), 4096);
  ASSERT_GE(fd, 0);
  const std::string request = post("/api/webhook/render", body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(sent, request.size());
  std::this_thread::sleep_for(1500ms);  // not reading, well past the write deadline
  std::string got;
  EXPECT_TRUE(closed_by_server(fd, 10s, &got));
  EXPECT_LT(got.size(), body.size()) << "the whole answer was delivered to a client that did not read";
  close(fd);
  EXPECT_EQ(exchange(hud.port(), {"GET /api/status HTTP/1.1\r\n\r\n"}).status_line, "HTTP/1.1 200 OK");
}

TEST(HudLimits, OldestIdleConnectionMakesRoom) {
  ui::HudServerOptions options;
  options.max_connections = 3;
  options.read_timeout = 60s;
  InProcessHud hud(options);
  ASSERT_GT(hud.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_client(hud.port()));
    ::send(idle.back(), "GET /", 5, MSG_NOSIGNAL);  // a request begun, never finished
    std::this_thread::sleep_for(50ms);              // accepted in this order
  }
  EXPECT_EQ(exchange(hud.port(), {"GET /api/status HTTP/1.1\r\n\r\n"}, 0ms, 5s).status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed_by_server(idle[0], 2s));
  EXPECT_FALSE(closed_by_server(idle[1], 200ms));
  EXPECT_FALSE(closed_by_server(idle[2], 200ms));
  // Full again: the next newcomer pushes out the next oldest.
  idle.push_back(connect_client(hud.port()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exchange(hud.port(), {"GET /api/presets HTTP/1.1\r\n\r\n"}, 0ms, 5s).status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed_by_server(idle[1], 2s));
  EXPECT_FALSE(closed_by_server(idle[2], 200ms));
  EXPECT_FALSE(closed_by_server(idle[3], 200ms));
  for (int fd : idle) close(fd);
}

TEST(HudLimits, ConnectionCapKeepsAReserve) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  } cases[] = {{1024, 768}, {20000, 15000}, {256, 192}, {100, 50}, {1, 1}};
  for (const auto& c : cases) EXPECT_EQ(ui::connection_cap(c.limit), c.cap) << c.limit;
  EXPECT_LT(ui::connection_cap(UINT64_MAX), std::size_t{1} << 20);
}

TEST(HudLimits, FullRenderQueueRefusesAndLeavesTheRecordingRunning) {
  ui::HudServerOptions options;
  options.render_queue = 1;
  InProcessHud hud(options, 2);  // two workers: one render slot, and one place in the queue
  ASSERT_GT(hud.port(), 0);
  // Renders are fast; each frame waits a little so the two renders still hold their places.
  studio::RenderPool::set_shared_job_hook([](std::size_t) { std::this_thread::sleep_for(10ms); });
  struct ClearHook {
    ~ClearHook() { studio::RenderPool::set_shared_job_hook({}); }
  } clear_hook;
  // Two renders of the idle recorder's 45-frame recording take the slot and the queue place.
  std::string first, second;
  std::thread a([&] { first = exchange(hud.port(), {post("/api/record/stop", "{\"output_path\":\"a.gif\"}")}).status_line; });
  std::this_thread::sleep_for(30ms);
  std::thread b([&] { second = exchange(hud.port(), {post("/api/record/stop", "{\"output_path\":\"a.gif\"}")}).status_line; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange(hud.port(), {post("/api/record/start", "")}).status_line, "HTTP/1.1 200 OK");
  for (const char* route : {"/api/record/stop", "/api/capture"}) {
    const auto refused = exchange(hud.port(), {post(route, "{\"output_path\":\"b.gif\"}")});
    EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable") << route;
    EXPECT_NE(refused.head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(refused.body.find("{\"error\":\""), std::string::npos) << refused.body;
    EXPECT_TRUE(hud.recorder().is_recording()) << route;
  }
  a.join();
  b.join();
  EXPECT_EQ(first, "HTTP/1.1 200 OK");
  EXPECT_EQ(second, "HTTP/1.1 200 OK");
  // With the queue drained the recording can be rendered.
  EXPECT_EQ(exchange(hud.port(), {post("/api/record/stop", "{\"output_path\":\"b.gif\"}")}).status_line, "HTTP/1.1 200 OK");
  EXPECT_FALSE(hud.recorder().is_recording());
}

TEST(HudLimits, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  rlimit lowered = limit;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t now = platform::raise_descriptor_limit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(now, static_cast<std::uint64_t>(limit.rlim_cur));
}

// The HUD binary started under a descriptor limit of its own (hard and soft), read for its port.
class LimitedHud {
 public:
  explicit LimitedHud(rlim_t descriptors) : dir_(make_temp_dir()) {
    int out[2];
    if (pipe(out) != 0) return;
    const std::string binary = velmora_binary();
    std::vector<std::string> args = {binary, "ui", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const rlimit limit{descriptors, descriptors};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || chdir(dir_.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    port_ = port_from_start_line(line);
  }
  ~LimitedHud() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(HudLimits, IdleSocketsBeyondTheDescriptorLimitLockNobodyOut) {
  platform::raise_descriptor_limit();  // this side holds more sockets than the server may
  LimitedHud hud(256);
  ASSERT_GT(hud.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_client(hud.port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  int served = 0;
  for (int i = 0; i < 5; ++i)
    served += exchange(hud.port(), {"GET /api/status HTTP/1.1\r\n\r\n"}, 0ms, 3s).status_line == "HTTP/1.1 200 OK";
  EXPECT_EQ(served, 5);
  for (int fd : idle) close(fd);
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

// A HUD of its own in a fresh working directory, next to a directory outside it.
class HudOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    outside_ = make_temp_dir();
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"ui", "--port", "0"}, dir_);
    port_ = port_from_start_line(server_->read_line(20s).value_or(""));
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
    fs::remove_all(outside_);
  }
  Answer send(const std::string& request) { return exchange(port_, {request}); }
  bool recording() { return json::parse(send("GET /api/status HTTP/1.1\r\n\r\n").body).at("is_recording"); }
  static std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  static void write_text(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

  std::string dir_, outside_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

TEST_F(HudOutputs, LinksOutOfTheWorkingDirectoryAreNeverFollowed) {
  write_text(outside_ + "/victim.txt", "precious");
  fs::create_symlink(outside_ + "/victim.txt", dir_ + "/output_demo.gif");
  fs::create_symlink(outside_, dir_ + "/outlink");
  fs::create_symlink(outside_ + "/new.gif", dir_ + "/dangling.gif");
  fs::create_symlink(outside_ + "/victim.txt", dir_ + "/instant_snapshot.png");
  for (const char* body : {"{}", "{\"output_path\":\"outlink/x.gif\"}", "{\"output_path\":\"dangling.gif\"}"}) {
    const auto a = send(post("/api/record/stop", body));
    EXPECT_EQ(a.status_line, "HTTP/1.1 500 Internal Server Error") << body;
    EXPECT_NE(json::parse(a.body).at("error").get<std::string>().find("symbolic link"), std::string::npos) << a.body;
  }
  const auto snapshot = send(post("/api/capture", ""));
  EXPECT_EQ(snapshot.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(json::parse(snapshot.body).contains("error"));
  EXPECT_EQ(read_file(outside_ + "/victim.txt"), "precious");
  EXPECT_EQ(names_in(outside_), (std::set<std::string>{"victim.txt"}));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/output_demo.gif"));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"output_demo.gif", "outlink", "dangling.gif", "instant_snapshot.png"}));
}

TEST_F(HudOutputs, OnlyGifFilesAreRenderedAndOthersKeepTheRecording) {
  write_text(dir_ + "/.profile", "export PATH=/usr/bin\n");
  ASSERT_EQ(send(post("/api/record/start", "")).status_line, "HTTP/1.1 200 OK");
  for (const char* bad : {".profile", "notes.txt", "demo.gif.sh", ".gif", "sub/"}) {
    const auto a = send(post("/api/record/stop", std::string("{\"output_path\":\"") + bad + "\"}"));
    EXPECT_EQ(a.status_line, "HTTP/1.1 500 Internal Server Error") << bad;
    EXPECT_NE(json::parse(a.body).at("error").get<std::string>().find(".gif"), std::string::npos) << a.body;
    EXPECT_TRUE(recording()) << bad;
  }
  EXPECT_EQ(read_file(dir_ + "/.profile"), "export PATH=/usr/bin\n");
  const auto upper = send(post("/api/record/stop", "{\"output_path\":\"x.GIF\"}"));
  ASSERT_EQ(upper.status_line, "HTTP/1.1 200 OK") << upper.body;
  EXPECT_EQ(json::parse(upper.body).at("bytes").get<std::uint64_t>(), fs::file_size(dir_ + "/x.GIF"));
  EXPECT_EQ(decode_gif(dir_ + "/x.GIF").frames.size(), 10u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{".profile", "x.GIF"}));
}

// A NUL byte once cut the name short, so these all wrote z.gif at the same time.
TEST_F(HudOutputs, PathsWithNulBytesCannotReachAnotherFile) {
  const std::vector<std::string> paths = {"z.gif", "z.gif\\u0000a", "z.gif\\u0000b", "z.gif\\u0000c"};
  std::vector<Answer> answers(paths.size());
  std::vector<std::thread> renders;
  for (std::size_t i = 0; i < paths.size(); ++i)
    renders.emplace_back([&, i] { answers[i] = exchange(port_, {post("/api/record/stop", "{\"output_path\":\"" + paths[i] + "\"}")}); });
  for (auto& t : renders) t.join();
  EXPECT_EQ(answers[0].status_line, "HTTP/1.1 200 OK");
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status_line, "HTTP/1.1 500 Internal Server Error") << paths[i];
    EXPECT_TRUE(json::parse(answers[i].body).contains("error"));
  }
  const auto gif = decode_gif(dir_ + "/z.gif");
  EXPECT_TRUE(gif.ok);
  EXPECT_EQ(gif.frames.size(), 45u);

  // With the extension last, the writer itself refuses it and creates nothing.
  const auto inner = send(post("/api/record/stop", "{\"output_path\":\"a\\u0000b.gif\"}"));
  EXPECT_EQ(inner.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(json::parse(inner.body).at("error"),
            "Failed to create output file a" + std::string(1, '\0') + "b.gif: the path contains a NUL byte");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"z.gif"}));
}

}  // namespace
}  // namespace velmora::testing
