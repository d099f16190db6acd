// Request framing and parsing of the HUD, without sockets.
#include "ui/http.hpp"

#include <gtest/gtest.h>

#include "ui/routes.hpp"

namespace velmora::ui {
namespace {

using State = RequestExtent::State;

// A request of exactly `total` bytes whose head ends in CR LF CR LF.
std::string head_of_size(std::size_t total) {
  const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
  return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
}

// Feeds the text to one scanner in pieces cut at the given offsets; returns the last extent.
RequestExtent feed_in_pieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  RequestScanner scanner;
  RequestExtent extent = scanner.feed("");
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(text.size());
  for (std::size_t end : ends) {
    if (end < from) continue;
    extent = scanner.feed(std::string_view(text).substr(0, end));
    if (extent.state == State::HeadTooLarge || extent.state == State::BodyTooLarge) return extent;
    from = end;
  }
  return extent;
}

TEST(HttpFraming, HeadLimitDoesNotDependOnSegmentation) {
  struct Case {
    std::size_t total;
    State expected;
  } cases[] = {
      {8190, State::Complete}, {8194, State::Complete}, {8196, State::Complete}, {8197, State::HeadTooLarge},
  };
  for (const auto& c : cases) {
    const std::string head = head_of_size(c.total);
    EXPECT_EQ(measure_request(head).state, c.expected) << c.total;
    // The blank line split off the last header line, and split inside itself.
    for (std::size_t tail : {1, 2, 3}) {
      EXPECT_EQ(feed_in_pieces(head, {head.size() - tail}).state, c.expected) << c.total << " tail " << tail;
      EXPECT_EQ(measure_request(head.substr(0, head.size() - tail)).state,
                c.expected == State::Complete ? State::NeedMore : State::HeadTooLarge)
          << c.total << " tail " << tail;
    }
  }
}

TEST(HttpFraming, EveryLineFeedBasedBlankLineEndsTheHead) {
  struct Case {
    std::string text;
    State state;
    std::size_t total;
  } cases[] = {
      {"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", State::Complete, 37},
      {"GET /api/status HTTP/1.1\nHost: x\n\n", State::Complete, 34},
      {"GET /api/status HTTP/1.1\nHost: x\n\r\n", State::Complete, 35},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\n\n", State::Complete, 36},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\n", State::NeedMore, 0},
      {"GET /api/status HTTP/1.1\nHost: x\n\r", State::NeedMore, 0},
      {"GET /api/status HTTP/1.1\r\n\r\r\n", State::NeedMore, 0},
      // Only CR LF CR LF opens a body: its Content-Length is awaited.
      {"POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", State::NeedMore, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdXY", State::Complete, 43},
      {"POST /x HTTP/1.1\nContent-Length: 4\n\r\nab", State::Complete, 39},
      {"POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", State::BodyTooLarge, 0},
  };
  for (const auto& c : cases) {
    const RequestExtent whole = measure_request(c.text);
    EXPECT_EQ(whole.state, c.state) << c.text;
    if (c.state == State::Complete) {
      EXPECT_EQ(whole.total, c.total) << c.text;
    }
    // One byte at a time reaches the same verdict.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < c.text.size(); ++i) cuts.push_back(i);
    const RequestExtent trickled = feed_in_pieces(c.text, cuts);
    EXPECT_EQ(trickled.state, c.state) << c.text;
    EXPECT_EQ(trickled.total, whole.total) << c.text;
  }
}

TEST(HttpFraming, TrickledBodyIsMeasuredOnce) {
  const std::string body(1 << 20, 'b');
  const std::string text = "POST /api/webhook/render HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  RequestScanner scanner;
  RequestExtent extent;
  for (std::size_t end = 100; extent.state == State::NeedMore; end = std::min(end + 100, text.size()))
    extent = scanner.feed(std::string_view(text).substr(0, end));
  EXPECT_EQ(extent.state, State::Complete);
  EXPECT_EQ(extent.total, text.size());
  EXPECT_TRUE(scanner.started());
  EXPECT_FALSE(RequestScanner().started());
}

TEST(HttpParsing, RoutingSplitAndHeaders) {
  const auto lf = parse_request("POST /api/record/click HTTP/1.1\nHost: 127.0.0.1:7070\n\r\n{\"x\":1}");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->path, "/api/record/click");
  EXPECT_EQ(lf->body, "");  // no CR LF CR LF: the body counts as empty
  EXPECT_EQ(lf->host, "127.0.0.1:7070");
  const auto crlf = parse_request("POST /x HTTP/1.1\r\nhost:  localhost:1 \r\nOrigin: http://a\r\n\r\nbody");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->body, "body");
  EXPECT_EQ(crlf->host, "localhost:1");
  EXPECT_EQ(crlf->origin, "http://a");
  EXPECT_FALSE(parse_request("GET /\r\n\r\n")->host);
  EXPECT_FALSE(parse_request("GET\r\n\r\n"));
}

TEST(HttpParsing, HostMustNameThisServer) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool local;
  } cases[] = {
      {"127.0.0.1:7070", 7070, true},   {"localhost:7070", 7070, true},   {"LocalHost:7070", 7070, true},
      {"127.0.0.1", 7070, false},       {"localhost:7071", 7070, false},  {"localhost:7070x", 7070, false},
      {"evil.example:7070", 7070, false}, {"127.0.0.1.evil.example:7070", 7070, false},
      {"localhost", 80, true},          {"127.0.0.1:80", 80, true},       {"localhost:", 80, false},
      {"", 7070, false},                {"[::1]:7070", 7070, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host, c.port), c.local) << c.host << " " << c.port;
}

}  // namespace
}  // namespace velmora::ui
