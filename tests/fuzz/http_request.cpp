// The HUD's request framing on arbitrary bytes. The first input byte chooses how the rest is cut
// into pieces, as a client's writes might arrive; measure_request's verdicts on the growing
// prefixes must be those of one request whose extent does not depend on the cuts. A second byte
// of 0x80 or more pads the head to just around the head limit, which mutation alone rarely reaches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "ui/http.hpp"

using namespace velmora;
using State = ui::RequestExtent::State;

namespace {

std::string describe(std::size_t length, const ui::RequestExtent& e) {
  static const char* names[] = {"NeedMore", "Complete", "HeadTooLarge", "BodyTooLarge"};
  return "at " + std::to_string(length) + " bytes: " + names[static_cast<int>(e.state)] + " total " +
         std::to_string(e.total);
}

void check_parse(std::string_view raw) {
  if (const auto req = ui::parse_request(raw)) {
    FUZZ_CHECK(!req->method.empty() && !req->path.empty(), std::string(raw));
    FUZZ_CHECK(req->body.size() <= raw.size() * 3, "body grew beyond lossy decoding");
  }
}

// Prefix lengths at which a piece ends: sizes from a small generator seeded by `seed`, so the
// same input always gives the same cuts.
std::vector<std::size_t> cuts(std::uint8_t seed, std::size_t size) {
  std::vector<std::size_t> out;
  std::uint32_t state = 0x9E3779B9u ^ (seed * 0x01000193u);
  // Typical piece size up to ~60 bytes, coarser for long inputs to keep the runs fast.
  const std::size_t scale = (1 + (seed & 0x0F) * 4) * (size > 2048 ? 16 : 1);
  for (std::size_t at = 0; at < size;) {
    state = state * 1664525u + 1013904223u;
    at += 1 + (state >> 8) % (2 * scale);
    out.push_back(at < size ? at : size);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string padded;
  std::string_view input = fuzz::as_text(data + 2, size - 2);
  if (data[1] >= 0x80) {
    // One filler header after the request line, so the head ends within ±64 bytes of the limit.
    const std::size_t line_end = input.find('\n');
    const std::size_t at = line_end == std::string_view::npos ? input.size() : line_end + 1;
    const std::size_t target = ui::kMaxHeadBytes - 64 + (data[1] & 0x7F);
    const std::size_t fill = target > input.size() + 10 ? target - input.size() - 10 : 0;
    padded.append(input.substr(0, at)).append("X-Pad: ").append(fill, 'a').append("\r\n");
    padded.append(input.substr(at));
    input = padded;
  }
  check_parse(input);

  ui::RequestExtent settled;  // the first verdict other than NeedMore
  std::size_t settled_at = 0;
  for (const std::size_t n : cuts(data[0], input.size())) {
    const std::string_view prefix = input.substr(0, n);
    const ui::RequestExtent e = ui::measure_request(prefix);
    FUZZ_CHECK(e.state != State::Complete || (e.total > 0 && e.total <= n), describe(n, e));
    FUZZ_CHECK(e.state != State::HeadTooLarge || n > ui::kMaxHeadBytes, describe(n, e));
    if (settled.state == State::NeedMore) {
      settled = e;
      settled_at = n;
      if (e.state == State::Complete) {
        // The request alone is complete with the same extent, and it splits.
        const std::string_view request = prefix.substr(0, e.total);
        const ui::RequestExtent alone = ui::measure_request(request);
        FUZZ_CHECK(alone.state == State::Complete && alone.total == e.total,
                   describe(n, e) + "; the request alone " + describe(e.total, alone));
        check_parse(request);
      }
      continue;
    }
    // A verdict, once given, stands. A request framed by its announced length keeps its
    // extent; one without takes what has arrived, so it may grow with the input (and a body
    // that ended exactly at the cut cannot tell the two apart).
    const std::string detail = describe(settled_at, settled) + " then " + describe(n, e);
    FUZZ_CHECK(e.state == settled.state, detail);
    if (e.state == State::Complete && settled.total < settled_at) FUZZ_CHECK(e.total == settled.total, detail);
    if (e.state == State::Complete && settled.total == settled_at)
      FUZZ_CHECK(e.total == settled.total || e.total == n, detail);
  }
  return 0;
}
