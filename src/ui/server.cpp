#include "ui/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "console/line_writer.hpp"
#include "platform/limits.hpp"
#include "ui/http.hpp"
#include "ui/routes.hpp"

namespace velmora::ui {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::io_context::executor_type>;

class ConnectionTable;

constexpr int kSendBufferBytes = 256 * 1024;

// One accepted connection. Its task and every operation on its socket run on its strand, so
// the accept loop can close an idle one safely by posting there.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)), socket(strand) {}
  ~Connection();

  Strand strand;
  tcp::socket socket;
  std::atomic<bool> reading{true};  // false once the whole request has arrived
  std::shared_ptr<ConnectionTable> table;
  std::list<std::weak_ptr<Connection>>::iterator entry;
  bool listed = false;  // guarded by the table's mutex
};

// The live connections, oldest first. At the cap the oldest connection still waiting for
// its request makes room, so idle sockets cannot lock out a client with a complete request.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  explicit ConnectionTable(std::size_t cap) : cap_(cap ? cap : 1) {}

  // Takes the new connection in; false when every live connection is busy with a request.
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard guard(mutex_);
      if (live_.size() >= cap_) {
        for (auto it = live_.begin(); it != live_.end(); ++it) {
          auto candidate = it->lock();
          if (!candidate || !candidate->reading) continue;
          candidate->listed = false;
          live_.erase(it);
          victim = std::move(candidate);
          break;
        }
        if (!victim) return false;
      }
      connection->table = shared_from_this();
      connection->entry = live_.insert(live_.end(), connection);
      connection->listed = true;
    }
    if (victim) {
      // Decided on the accept thread; on the strand it may have finished reading meanwhile,
      // and a request being served is not cut off.
      asio::post(victim->strand, [victim] {
        if (!victim->reading) return;
        std::error_code ec;
        victim->socket.close(ec);
      });
    }
    return true;
  }

  void remove(Connection& connection) {
    bool idle = false;
    {
      std::lock_guard guard(mutex_);
      if (!connection.listed) return;
      live_.erase(connection.entry);
      connection.listed = false;
      idle = live_.empty();
    }
    // A flood of clients leaves its buffers in the allocator's per-thread pools; once the
    // last connection is gone, hand them back. Trimming walks every pool, so it waits until
    // enough connections have come and gone for it to matter.
    if (++closed_since_trim_ >= kClosedPerTrim && idle && closed_since_trim_.exchange(0) >= kClosedPerTrim)
      platform::return_free_memory();
  }

 private:
  const std::size_t cap_;
  std::mutex mutex_;
  std::list<std::weak_ptr<Connection>> live_;
  static constexpr std::size_t kClosedPerTrim = 256;
  std::atomic<std::size_t> closed_since_trim_{0};
};

Connection::~Connection() {
  if (table) table->remove(*this);
}

// Reads one request: the head, then the body its Content-Length announces. Nothing when the
// client sent nothing, failed, was closed to make room or stalled past the deadline;
// `refusal` then holds the answer owed, if any.
asio::awaitable<std::optional<std::string>> read_request(const std::shared_ptr<Connection>& connection,
                                                         HudResponse& refusal, std::chrono::milliseconds timeout) {
  tcp::socket& socket = connection->socket;
  std::string received;
  RequestScanner scanner;
  char buffer[8192];
  // One timer for the whole request (not one per read, which a trickling client would make
  // costly); on expiry it cancels the pending read. Both run on the connection's strand.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(timeout);
  deadline.async_wait([connection, expired](std::error_code ec) {
    if (ec) return;
    *expired = true;
    connection->socket.cancel(ec);
  });
  while (true) {
    const RequestExtent extent = scanner.feed(received);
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
    std::size_t n = 0;
    if (!*expired) n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (*expired) {
      // A client that began a request is told why it is dropped; one that sent nothing is not.
      if (scanner.started() || n > 0) refusal = HudResponse{"408 Request Timeout", "text/plain", "Request Timeout"};
      co_return std::nullopt;
    }
    if (ec || n == 0) {
      // The peer finished sending: serve what arrived, if anything did.
      if (received.empty() || ec != asio::error::eof) co_return std::nullopt;
      co_return received;
    }
    received.append(buffer, n);
  }
}

// Writes the whole answer unless the client stops taking it for longer than the deadline.
asio::awaitable<void> write_all(tcp::socket& socket, const std::string& data, std::chrono::milliseconds timeout) {
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(timeout);
  std::error_code ec;
  co_await (asio::async_write(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec)) ||
            deadline.async_wait(asio::use_awaitable));
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<HudRoutes> routes,
                                       std::chrono::milliseconds read_timeout,
                                       std::chrono::milliseconds write_timeout) {
  tcp::socket& socket = connection->socket;
  std::optional<HudRequest> request;
  {
    HudResponse refusal;
    const auto raw = co_await read_request(connection, refusal, read_timeout);
    connection->reading = false;
    if (!raw) {
      if (!refusal.status.empty()) co_await write_all(socket, frame_response(refusal), write_timeout);
      co_return;
    }
    request = parse_request(*raw);
  }
  if (!request) co_return;
  std::string answer = frame_response(co_await routes->handle(*request));
  request.reset();
  co_await write_all(socket, answer, write_timeout);
}

}  // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  // A quarter of the descriptors (at least 64) stay for everything that is not a client.
  const std::uint64_t limit = std::min<std::uint64_t>(descriptor_limit, 1u << 20);
  const std::uint64_t reserve = std::max<std::uint64_t>(64, limit / 4);
  return limit > 2 * reserve ? static_cast<std::size_t>(limit - reserve) : static_cast<std::size_t>(std::max<std::uint64_t>(limit / 2, 1));
}

asio::awaitable<base::Status> run_hud_server(runtime::Runtime& runtime, std::uint16_t port,
                                             std::shared_ptr<source::RecorderState> recorder,
                                             HudServerOptions options) {
  const std::uint64_t descriptors = platform::raise_descriptor_limit();
  const std::string requested = "127.0.0.1:" + std::to_string(port);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return base::unexpected("Failed to bind on " + requested + ": " + ec.message());

  // With port 0 the system picks one; name the port actually bound.
  const std::uint16_t bound = acceptor.local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(bound);
  const std::string line = "\x1b[1;32m[VELMORA]\x1b[0m Web HUD Live: \x1b[1;36mhttp://" + address + "\x1b[0m\n";
  console::write_text(console::Stream::Out, line);
  if (options.on_listening) options.on_listening(bound);

  const unsigned workers = runtime.worker_count();
  // Keep one worker free for quick routes while renders run.
  auto routes = std::make_shared<HudRoutes>(recorder, bound, workers > 1 ? workers - 1 : 1, options.render_queue);
  auto table = std::make_shared<ConnectionTable>(options.max_connections ? options.max_connections
                                                                         : connection_cap(descriptors));
  while (true) {
    auto connection = std::make_shared<Connection>(asio::make_strand(runtime.worker_context()));
    std::error_code accept_ec;
    co_await acceptor.async_accept(connection->socket, asio::redirect_error(asio::use_awaitable, accept_ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return base::Status{};
    if (accept_ec) {
      // Dropped; a short pause keeps a persistent failure (out of descriptors) from spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, accept_ec));
      continue;
    }
    if (!table->admit(connection)) continue;  // every slot is busy serving: this one waits no turn
    // A modest send buffer keeps a client that never reads from parking a large answer in the
    // kernel; the write deadline then frees what the process holds.
    connection->socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), accept_ec);
    asio::co_spawn(connection->strand,
                   serve_connection(connection, routes, options.read_timeout, options.write_timeout),
                   asio::detached);
  }
}

}  // namespace velmora::ui
