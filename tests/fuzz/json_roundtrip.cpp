// The JSON reader on arbitrary bytes, and the writers on whatever it accepts: the compact
// text re-reads to the same value and is a fixed point; the indented text re-reads too.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const json::ParseFailure& f) {
    const auto& e = f.error();
    FUZZ_CHECK(!e.reason.empty(), "");
    FUZZ_CHECK(e.line >= 1 && e.column <= size, e.describe());
    return 0;
  }
  FUZZ_CHECK(json::try_parse(text).has_value(), "try_parse disagrees with parse");

  const std::string compact = json::to_compact(v);
  json::Value again;
  try {
    again = json::parse(compact);
  } catch (const json::ParseFailure& f) {
    fuzz::report(__FILE__, __LINE__, "compact text re-reads", f.error().describe() + " in " + compact);
  }
  FUZZ_CHECK(fuzz::same_value(v, again), compact);
  FUZZ_CHECK(json::to_compact(again) == compact, compact + " became " + json::to_compact(again));

  const std::string indented = json::to_indented(v);
  try {
    FUZZ_CHECK(fuzz::same_value(v, json::parse(indented)), indented);
  } catch (const json::ParseFailure& f) {
    fuzz::report(__FILE__, __LINE__, "indented text re-reads", f.error().describe() + " in " + indented);
  }
  return 0;
}
