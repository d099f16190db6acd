#include "ui/server.hpp"

#include <chrono>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ui/http.hpp"
#include "ui/routes.hpp"

namespace velmora::ui {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kReadTimeout = std::chrono::seconds(10);

// Reads one request: the head, then the body its Content-Length announces. Nothing when the
// client sent nothing, failed or stalled past the deadline.
asio::awaitable<std::optional<std::string>> read_request(tcp::socket& socket, HudResponse& refusal) {
  std::string received;
  char buffer[8192];
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kReadTimeout);
  while (true) {
    const RequestExtent extent = measure_request(received);
    if (extent.state == RequestExtent::State::Complete) {
      received.resize(extent.total);
      co_return received;
    }
    if (extent.state == RequestExtent::State::HeadTooLarge) {
      refusal = HudResponse{"431 Request Header Fields Too Large", "text/plain", "Request Header Fields Too Large"};
      co_return std::nullopt;
    }
    if (extent.state == RequestExtent::State::BodyTooLarge) {
      refusal = HudResponse{"413 Payload Too Large", "text/plain", "Payload Too Large"};
      co_return std::nullopt;
    }
    std::error_code ec;
    auto result = co_await (socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec)) ||
                            deadline.async_wait(asio::use_awaitable));
    if (result.index() == 1) co_return std::nullopt;  // timed out
    const std::size_t n = std::get<0>(result);
    if (ec || n == 0) {
      // The peer finished sending: serve what arrived, if anything did.
      if (received.empty() || ec != asio::error::eof) co_return std::nullopt;
      co_return received;
    }
    received.append(buffer, n);
  }
}

asio::awaitable<void> write_all(tcp::socket& socket, const std::string& data) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> handle_hud_connection(tcp::socket socket, std::shared_ptr<HudRoutes> routes) {
  HudResponse refusal;
  const auto raw = co_await read_request(socket, refusal);
  if (!raw) {
    if (!refusal.status.empty()) co_await write_all(socket, frame_response(refusal));
    co_return;
  }
  const auto request = parse_request(*raw);
  if (!request) co_return;
  const HudResponse response = co_await routes->handle(*request);
  co_await write_all(socket, frame_response(response));
}

asio::awaitable<studio::Status> run_hud_server(runtime::Runtime& runtime, std::uint16_t port,
                                               std::shared_ptr<capture::RecorderState> recorder) {
  const std::string requested = "127.0.0.1:" + std::to_string(port);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return studio::Status::failure("Failed to bind on " + requested + ": " + ec.message());

  // With port 0 the system picks one; name the port actually bound.
  const std::uint16_t bound = acceptor.local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(bound);
  const std::string line = "\x1b[1;32m[VELMORA]\x1b[0m Web HUD Live: \x1b[1;36mhttp://" + address + "\x1b[0m\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  const unsigned workers = runtime.worker_count();
  // Keep one worker free for quick routes while renders run.
  auto routes = std::make_shared<HudRoutes>(recorder, bound, workers > 1 ? workers - 1 : 1);
  while (true) {
    tcp::socket socket(runtime.worker_context());
    std::error_code accept_ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, accept_ec));
    if (accept_ec) {
      // Dropped; a short pause keeps a persistent failure (out of descriptors) from spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, accept_ec));
      continue;
    }
    asio::co_spawn(runtime.worker_context(), handle_hud_connection(std::move(socket), routes), asio::detached);
  }
}

}  // namespace velmora::ui
