#include "source/timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora::source {
namespace {

constexpr std::uint64_t kOpen = TimelinePiece::kOpenEnd;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> whole(std::string_view s) {
  if (!all_digits(s) || s.size() > 12) return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "12", "12.5", "0.250": milliseconds, rounded to the nearest one.
std::optional<std::uint64_t> decimal_ms(std::string_view s) {
  const std::size_t dot = s.find('.');
  const auto int_part = whole(s.substr(0, dot));
  if (!int_part) return std::nullopt;
  std::uint64_t ms = *int_part * 1000;
  if (dot == std::string_view::npos) return ms;
  const std::string_view frac = s.substr(dot + 1);
  if (!all_digits(frac)) return std::nullopt;
  // Digits past the millisecond only round.
  std::uint64_t scale = 100;
  for (std::size_t i = 0; i < frac.size() && i < 3; ++i, scale /= 10)
    ms += static_cast<std::uint64_t>(frac[i] - '0') * scale;
  if (frac.size() > 3 && frac[3] >= '5') ++ms;
  return ms;
}

std::string time_error(std::string_view text) {
  return "invalid time '" + std::string(text) +
         "': expected seconds (12.5), m:ss.s (1:05.3) or h:mm:ss, with a leading - for a time before the end";
}

// Normalised for comparing on the command line alone: an empty start is 0 from the start,
// an empty end 0 before the end. `later` orders points that count from the same end.
struct Point {
  bool from_end = false;
  std::int64_t later = 0;
};

Point start_point(const TimeRange& r) {
  if (!r.start) return {false, 0};
  return {r.start->from_end, r.start->from_end ? -static_cast<std::int64_t>(r.start->ms)
                                               : static_cast<std::int64_t>(r.start->ms)};
}

Point end_point(const TimeRange& r) {
  if (!r.end) return {true, 0};
  return {r.end->from_end, r.end->from_end ? -static_cast<std::int64_t>(r.end->ms) : static_cast<std::int64_t>(r.end->ms)};
}

// a < b: known for points that count from the same end, and for the recording's very start
// or end against the other kind (a point of the other kind there would make its range empty,
// which the resolved check tells).
std::optional<bool> before(Point a, Point b) {
  if (a.from_end != b.from_end) {
    if ((!a.from_end && a.later == 0) || (b.from_end && b.later == 0)) return true;
    return std::nullopt;
  }
  return a.later < b.later;
}

// A cut or speed range, for messages: as the option was given.
struct Named {
  const TimeRange* range;
  std::string option;
};

std::string name_of(const Named& n) { return n.option + " " + n.range->text; }

std::string length_text(std::uint64_t ms) { return time_text(ms); }

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = kOpen;
};

base::Outcome<std::uint64_t> resolve_point(const TimePoint& p, const std::string& what,
                                           std::optional<std::uint64_t> length) {
  if (!p.from_end) return p.ms;
  if (!length)
    return base::unexpected(what + ": a time before the end needs the recording's length, which the input does not state");
  if (p.ms > *length)
    return base::unexpected(what + ": -" + time_text(p.ms) + " lies before the start of the recording (" +
                            length_text(*length) + " long)");
  return *length - p.ms;
}

base::Outcome<Span> resolve_range(const TimeRange& r, const std::string& what, std::optional<std::uint64_t> length) {
  Span span;
  if (r.start) {
    auto s = resolve_point(*r.start, what, length);
    if (!s.has_value()) return base::unexpected(s.error());
    span.start = s.value();
  }
  if (r.end) {
    auto e = resolve_point(*r.end, what, length);
    if (!e.has_value()) return base::unexpected(e.error());
    span.end = e.value();
  }
  if (length && span.start >= *length)
    return base::unexpected(what + " starts at or after the end of the recording (" + length_text(*length) + " long)");
  // What reaches the end plays on to the recording's last frame.
  if (length && span.end != kOpen && span.end >= *length) span.end = kOpen;
  if (span.start >= span.end) return base::unexpected(what + " is empty: its start is not before its end");
  return span;
}

// `pieces` less [cut.start, cut.end).
std::vector<TimelinePiece> subtract(const std::vector<TimelinePiece>& pieces, Span cut) {
  std::vector<TimelinePiece> out;
  for (const TimelinePiece& p : pieces) {
    if (cut.end <= p.source_start || cut.start >= p.source_end) {
      out.push_back(p);
      continue;
    }
    if (cut.start > p.source_start) {
      TimelinePiece left = p;
      left.source_end = cut.start;
      out.push_back(left);
    }
    if (cut.end < p.source_end) {
      TimelinePiece right = p;
      right.source_start = cut.end;
      out.push_back(right);
    }
  }
  return out;
}

// `pieces` with [span.start, span.end) played at `factor`.
std::vector<TimelinePiece> apply_speed(const std::vector<TimelinePiece>& pieces, Span span, double factor) {
  std::vector<TimelinePiece> out;
  for (const TimelinePiece& p : pieces) {
    if (span.end <= p.source_start || span.start >= p.source_end) {
      out.push_back(p);
      continue;
    }
    const std::uint64_t a = std::max(p.source_start, span.start);
    const std::uint64_t b = std::min(p.source_end, span.end);
    if (a > p.source_start) out.push_back({p.source_start, a, p.factor, 0});
    out.push_back({a, b, factor, 0});
    if (b < p.source_end) out.push_back({b, p.source_end, p.factor, 0});
  }
  return out;
}

double piece_output_length(const TimelinePiece& p) {
  if (p.source_end == kOpen) return std::numeric_limits<double>::infinity();
  return static_cast<double>(p.source_end - p.source_start) / p.factor;
}

}  // namespace

base::Outcome<TimePoint> parse_time_text(std::string_view text) {
  std::string_view s = text;
  TimePoint point;
  if (!s.empty() && s.front() == '-') {
    point.from_end = true;
    s.remove_prefix(1);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 3) return base::unexpected(time_error(text));
  const auto seconds = decimal_ms(parts.back());
  if (!seconds) return base::unexpected(time_error(text));
  std::uint64_t ms = *seconds;
  if (parts.size() > 1) {
    // Past the first field, seconds and minutes are below 60 and written with two digits.
    if (parts.back().find('.') != 2 && parts.back().size() != 2) return base::unexpected(time_error(text));
    if (*seconds >= 60000) return base::unexpected(time_error(text));
    const auto minutes = whole(parts[parts.size() - 2]);
    if (!minutes) return base::unexpected(time_error(text));
    if (parts.size() == 3 && (*minutes >= 60 || parts[1].size() != 2)) return base::unexpected(time_error(text));
    ms += *minutes * 60000;
    if (parts.size() == 3) {
      const auto hours = whole(parts[0]);
      if (!hours) return base::unexpected(time_error(text));
      ms += *hours * 3600000;
    }
  }
  point.ms = ms;
  return point;
}

base::Outcome<TimeRange> parse_range_text(std::string_view text) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos)
    return base::unexpected("invalid range '" + std::string(text) +
                            "': expected START..END (12.5..1:05, ..30, -10..), either side may be empty");
  TimeRange range;
  range.text = std::string(text);
  const std::string_view left = text.substr(0, dots);
  const std::string_view right = text.substr(dots + 2);
  if (!left.empty()) {
    auto t = parse_time_text(left);
    if (!t.has_value()) return base::unexpected(t.error() + " in range '" + std::string(text) + "'");
    range.start = t.value();
  }
  if (!right.empty()) {
    auto t = parse_time_text(right);
    if (!t.has_value()) return base::unexpected(t.error() + " in range '" + std::string(text) + "'");
    range.end = t.value();
  }
  return range;
}

base::Outcome<SpeedRange> parse_speed_text(std::string_view text) {
  const std::size_t eq = text.rfind('=');
  if (eq == std::string_view::npos)
    return base::unexpected("invalid speed range '" + std::string(text) +
                            "': expected START..END=FACTOR (e.g. 10..20=4)");
  auto range = parse_range_text(text.substr(0, eq));
  if (!range.has_value()) return base::unexpected(range.error());
  std::string_view f = text.substr(eq + 1);
  if (!f.empty() && (f.back() == 'x' || f.back() == 'X')) f.remove_suffix(1);
  double factor = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), factor, std::chars_format::fixed);
  if (f.empty() || ec != std::errc() || end != f.data() + f.size() || !(factor >= kMinSpeed && factor <= kMaxSpeed))
    return base::unexpected("invalid speed factor '" + std::string(text.substr(eq + 1)) + "' in '" + std::string(text) +
                            "': expected a number from 0.25 to 16");
  SpeedRange speed;
  speed.range = std::move(range.value());
  speed.range.text = std::string(text);
  speed.factor = factor;
  return speed;
}

std::optional<std::uint64_t> parse_seconds_ms(std::string_view text) {
  const auto ms = decimal_ms(text);
  if (!ms || *ms == 0) return std::nullopt;
  return ms;
}

std::vector<std::string> timeline_arguments(const TimelineEdits& edits) {
  std::vector<std::string> args;
  if (edits.trim) args.insert(args.end(), {"--trim", edits.trim->text});
  for (const auto& c : edits.cuts) args.insert(args.end(), {"--cut", c.text});
  for (const auto& s : edits.speeds) args.insert(args.end(), {"--speed", s.range.text});
  if (edits.idle_limit_ms) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%llu.%03llu", static_cast<unsigned long long>(*edits.idle_limit_ms / 1000),
                  static_cast<unsigned long long>(*edits.idle_limit_ms % 1000));
    args.insert(args.end(), {"--idle-limit", seconds});
  }
  if (edits.click_offset_ms != 0) args.insert(args.end(), {"--click-offset", std::to_string(edits.click_offset_ms)});
  return args;
}

std::string time_text(std::uint64_t ms) {
  char buffer[48];
  const unsigned long long minutes = ms / 60000;
  std::snprintf(buffer, sizeof buffer, "%llu:%02llu.%03llu", minutes, static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buffer;
}

std::optional<std::string> check_edits_text(const TimelineEdits& edits) {
  std::vector<Named> ranges;
  for (const auto& c : edits.cuts) ranges.push_back({&c, "--cut"});
  for (const auto& s : edits.speeds) ranges.push_back({&s.range, "--speed"});
  std::vector<Named> all = ranges;
  if (edits.trim) all.push_back({&*edits.trim, "--trim"});
  for (const Named& n : all) {
    const auto ordered = before(start_point(*n.range), end_point(*n.range));
    if (ordered && !*ordered) return name_of(n) + " is empty: its start is not before its end";
  }
  for (const auto& c : edits.cuts)
    if (!c.start && !c.end) return "--cut " + c.text + " cuts the whole recording";
  for (std::size_t i = 0; i < ranges.size(); ++i)
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      const TimeRange& a = *ranges[i].range;
      const TimeRange& b = *ranges[j].range;
      const auto a_first = before(start_point(a), end_point(b));
      const auto b_first = before(start_point(b), end_point(a));
      if (a_first && b_first && *a_first && *b_first) return name_of(ranges[i]) + " and " + name_of(ranges[j]) + " overlap";
    }
  return std::nullopt;
}

Timeline::Timeline() : pieces_{TimelinePiece{}} {}

Timeline::Timeline(std::vector<TimelinePiece> pieces) : pieces_(std::move(pieces)) { lay_out(); }

void Timeline::lay_out() {
  double at = 0;
  for (TimelinePiece& p : pieces_) {
    p.output_start = at;
    at += piece_output_length(p);
  }
}

bool Timeline::is_identity() const {
  return pieces_.size() == 1 && pieces_[0].source_start == 0 && pieces_[0].source_end == kOpen &&
         pieces_[0].factor == 1.0;
}

base::Outcome<Timeline> Timeline::resolve(const TimelineEdits& edits, std::optional<std::uint64_t> length_ms) {
  Span kept;
  if (edits.trim) {
    auto span = resolve_range(*edits.trim, "--trim " + edits.trim->text, length_ms);
    if (!span.has_value()) return base::unexpected(span.error());
    kept = span.value();
  }
  struct Resolved {
    Span span;
    std::string name;
    std::optional<double> factor;  // empty: a cut
  };
  std::vector<Resolved> ranges;
  for (const auto& c : edits.cuts) {
    const std::string name = "--cut " + c.text;
    auto span = resolve_range(c, name, length_ms);
    if (!span.has_value()) return base::unexpected(span.error());
    ranges.push_back({span.value(), name, std::nullopt});
  }
  for (const auto& s : edits.speeds) {
    const std::string name = "--speed " + s.range.text;
    auto span = resolve_range(s.range, name, length_ms);
    if (!span.has_value()) return base::unexpected(span.error());
    ranges.push_back({span.value(), name, s.factor});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Resolved& a, const Resolved& b) { return a.span.start < b.span.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].span.end > ranges[i].span.start)
      return base::unexpected(ranges[i - 1].name + " and " + ranges[i].name + " overlap");

  std::vector<TimelinePiece> pieces{TimelinePiece{kept.start, kept.end, 1.0, 0}};
  for (const Resolved& r : ranges)
    pieces = r.factor ? apply_speed(pieces, r.span, *r.factor) : subtract(pieces, r.span);
  if (pieces.empty()) return base::unexpected("The trim and cuts leave nothing of the recording");
  return Timeline(std::move(pieces));
}

void Timeline::cap_stills(const std::vector<StillStretch>& stills, const std::vector<std::uint64_t>& clicks_ms,
                          std::uint64_t limit_ms) {
  std::vector<std::uint64_t> clicks = clicks_ms;
  std::sort(clicks.begin(), clicks.end());
  // A click ends a still stretch: the one after it is measured on its own.
  std::vector<StillStretch> parts;
  for (const StillStretch& s : stills) {
    std::uint64_t from = s.start;
    for (auto it = std::upper_bound(clicks.begin(), clicks.end(), s.start); it != clicks.end() && *it < s.end; ++it) {
      parts.push_back({from, *it});
      from = *it;
    }
    parts.push_back({from, s.end});
  }
  const double limit = static_cast<double>(limit_ms);
  std::vector<Span> cuts;
  for (const StillStretch& s : parts) {
    double shown = 0;
    for (const TimelinePiece& p : pieces_) {
      if (p.source_end <= s.start) continue;
      if (p.source_start >= s.end) break;
      const std::uint64_t a = std::max(p.source_start, s.start);
      const std::uint64_t b = std::min(p.source_end, s.end);
      const double length = b == kOpen ? std::numeric_limits<double>::infinity() : static_cast<double>(b - a) / p.factor;
      if (shown + length > limit) {
        const auto keep_to = a + static_cast<std::uint64_t>(std::llround((limit - shown) * p.factor));
        if (keep_to < s.end) cuts.push_back({keep_to, s.end});
        break;
      }
      shown += length;
    }
  }
  for (const Span& c : cuts) pieces_ = subtract(pieces_, c);
  lay_out();
}

std::optional<double> Timeline::source_at(double output_ms) const {
  // The last piece that starts at or before the moment.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), output_ms,
                             [](double t, const TimelinePiece& p) { return t < p.output_start; });
  if (it == pieces_.begin()) return std::nullopt;
  const TimelinePiece& p = *std::prev(it);
  if (p.source_end != kOpen && output_ms >= p.output_start + piece_output_length(p)) return std::nullopt;
  return static_cast<double>(p.source_start) + (output_ms - p.output_start) * p.factor;
}

std::optional<std::uint64_t> Timeline::output_at(std::uint64_t source_ms) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), source_ms,
                             [](std::uint64_t t, const TimelinePiece& p) { return t < p.source_start; });
  if (it == pieces_.begin()) return std::nullopt;
  const TimelinePiece& p = *std::prev(it);
  if (source_ms >= p.source_end) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::llround(p.output_start + static_cast<double>(source_ms - p.source_start) / p.factor));
}

double Timeline::output_length(std::uint64_t source_length_ms) const {
  double total = 0;
  for (const TimelinePiece& p : pieces_) {
    const std::uint64_t end = std::min(p.source_end, source_length_ms);
    if (end > p.source_start) total += static_cast<double>(end - p.source_start) / p.factor;
  }
  return total;
}

std::vector<ClickPoint> Timeline::retime_clicks(const std::vector<ClickPoint>& clicks, std::int64_t offset_ms) const {
  std::vector<ClickPoint> out;
  for (ClickPoint c : clicks) {
    const std::int64_t moved = static_cast<std::int64_t>(c.timestamp_ms) + offset_ms;
    if (moved < 0) continue;
    const auto at = output_at(static_cast<std::uint64_t>(moved));
    if (!at) continue;
    c.timestamp_ms = *at;
    out.push_back(c);
  }
  return out;
}

}  // namespace velmora::source
