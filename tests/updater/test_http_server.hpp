#pragma once
// A small loopback HTTP/1.1 server for updater tests: each path answers with a fixed status
// and body, framed with a Content-Length, chunked, or delimited by closing the connection.
// A route can pause (before its head or inside its body) until the client gives up or the test
// releases it, and the whole server can go silent: accept connections and never answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct TestRoute {
  int status = 200;
  std::string reason = "OK";
  std::shared_ptr<const std::string> body = std::make_shared<std::string>();
  enum class Framing { Length, Chunked, Close } framing = Framing::Length;
  std::optional<std::uint64_t> announced;  // a Content-Length other than the body's own
  std::size_t send_only = std::string::npos;  // stop after this many body bytes and close
  enum class Pause { None, BeforeHead, InBody } pause = Pause::None;
  std::size_t pause_after = 0;  // body bytes sent before an InBody pause
};

class TestHttpServer {
 public:
  TestHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  void route(const std::string& path, TestRoute r) {
    std::lock_guard g(mutex_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  std::size_t requests() const { return requests_.load(); }
  // From now on connections are accepted and read, but never answered.
  void go_silent() { silent_ = true; }
  // Paused routes carry on; silent connections are closed.
  void release() { released_ = true; }
  // Connections that have reached a pause (or were accepted while silent).
  std::size_t paused() const { return paused_.load(); }
  // Paused or silent connections that the client closed while waiting.
  std::size_t abandoned() const { return abandoned_.load(); }
  // The server notices a client's hang-up on its own thread, a moment after the client has
  // moved on: waits (at most 5 s) until `count` connections have been abandoned.
  std::size_t wait_abandoned(std::size_t count) const {
    for (int i = 0; i < 100 && abandoned_.load() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return abandoned_.load();
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      workers_.emplace_back([this, c] { answer(c); });
    }
  }
  static void send_all(int c, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(c, data, n, MSG_NOSIGNAL);
      if (k <= 0) return;
      data += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  // Waits for bytes from the client, a little at a time so that a stopping server is noticed:
  // the count received, 0 when the client closed, -1 when the server stops or is released.
  ssize_t receive(int c, char* buf, std::size_t size) {
    while (!stop_ && !released_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return std::max<ssize_t>(recv(c, buf, size, 0), 0);
    }
    return -1;
  }
  // Holds the connection; true when the test released it, false when the client gave up.
  bool hold(int c) {
    ++paused_;
    char buf[4096];
    ssize_t n;
    while ((n = receive(c, buf, sizeof buf)) > 0) {}
    if (n == 0) ++abandoned_;
    return n < 0 && !stop_;
  }
  void answer(int c) {
    if (silent_) {
      hold(c);
      close(c);
      return;
    }
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    TestRoute r;
    {
      std::lock_guard g(mutex_);
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        r.status = 404;
        r.reason = "Not Found";
      } else {
        r = it->second;
      }
    }
    const std::string& body = *r.body;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    if (r.framing == TestRoute::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    if (r.framing == TestRoute::Framing::Length || r.announced)
      head += "Content-Length: " + std::to_string(r.announced.value_or(body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (r.pause == TestRoute::Pause::BeforeHead && !hold(c)) return (void)close(c);
    send_all(c, head.data(), head.size());
    const std::size_t n = std::min(body.size(), r.send_only);
    if (r.pause == TestRoute::Pause::InBody) {
      const std::size_t first = std::min(n, r.pause_after);
      send_all(c, body.data(), first);
      if (!hold(c)) return (void)close(c);
      send_all(c, body.data() + first, n - first);
    } else if (r.framing == TestRoute::Framing::Chunked) {
      const std::size_t piece = 1 << 20;
      for (std::size_t off = 0; off < n; off += piece) {
        const std::size_t len = std::min(piece, n - off);
        char size_line[32];
        const int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
        send_all(c, size_line, static_cast<std::size_t>(k));
        send_all(c, body.data() + off, len);
        send_all(c, "\r\n", 2);
      }
      if (n == body.size()) send_all(c, "0\r\n\r\n", 5);
    } else {
      send_all(c, body.data(), n);
    }
    shutdown(c, SHUT_WR);
    while (recv(c, buf, sizeof buf, 0) > 0) {}
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  std::atomic<bool> silent_{false}, released_{false};
  std::atomic<std::size_t> paused_{0}, abandoned_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::map<std::string, TestRoute> routes_;
};

}  // namespace velmora::testing
