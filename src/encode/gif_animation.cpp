#include "encode/gif_animation.hpp"

// The container is written here rather than through giflib: giflib would code the pixels itself (its
// EGifPutLine is the slow coder ours replaces), and everything around the image data is a few fixed
// blocks.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "encode/lending_pool.hpp"
#include "encode/quantizer.hpp"
#include "platform/limits.hpp"
#include "runtime/ordered_jobs.hpp"

namespace velmora::encode {
namespace {

constexpr std::uint32_t kGifMaxSide = 65535;
constexpr std::uint32_t kMaxDelay = 65535;  // the delay field holds 16 bits of hundredths
constexpr std::size_t kMaxPaletteColours = 256;
constexpr std::uint8_t kDisposeLeaveInPlace = 1;
// Changed rectangles from this many pixels on code their two variants at the same time.
constexpr std::size_t kSecondThreadPixels = 64 * 1024;

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Byte by byte: GCC 12 reports false overflows for vector::insert of short constant lists.
template <std::size_t N>
void put_bytes(std::vector<std::uint8_t>& out, const std::uint8_t (&bytes)[N]) {
  for (const std::uint8_t b : bytes) out.push_back(b);
}

bool same_colour(const std::uint8_t* a, const std::uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Bits of a colour table that holds `colours` entries (GIF tables have 2..256 entries).
int table_bits_for(std::size_t colours) {
  int bits = 1;
  while ((std::size_t{1} << bits) < colours) ++bits;
  return bits;
}

void put_graphic_control(std::vector<std::uint8_t>& out, std::uint32_t delay, int transparent) {
  static constexpr std::uint8_t kIntroducer[] = {0x21, 0xF9, 0x04};
  put_bytes(out, kIntroducer);
  out.push_back(static_cast<std::uint8_t>(kDisposeLeaveInPlace << 2 | (transparent >= 0 ? 1 : 0)));
  put16(out, delay);
  out.push_back(static_cast<std::uint8_t>(transparent >= 0 ? transparent : 0));
  out.push_back(0);
}

// Pixels whose colours fit in the palette (`room` entries) keep them exactly. More colours are
// reduced anyway, and then to `reduced` entries, fewer than 256 below the top quality: on a screen
// recording (a terminal and a browser, zoomed and scaled smoothly) 96 made the file a fifth smaller than
// 256 for half a dB (46.9 against 47.4), because the runs lengthened below get longer and the codes
// shorter.
struct Quantized {
  encode::IndexedImage image;
  bool exact = false;       // every pixel kept its own colour
  std::uint64_t error = 0;  // squared RGB distance of the pixels to their entries, summed
};

int squared_distance(std::uint32_t packed, const std::array<std::uint8_t, 3>& entry) {
  const int dr = static_cast<int>(packed & 0xFF) - entry[0];
  const int dg = static_cast<int>((packed >> 8) & 0xFF) - entry[1];
  const int db = static_cast<int>((packed >> 16) & 0xFF) - entry[2];
  return dr * dr + dg * dg + db * db;
}

// Lent per coding rather than kept per thread: the codings run on the runtime's workers, which
// live as long as the process, and a frame-sized histogram per worker would stay for every worker
// that ever coded a frame where the codings under way at once need only a few.
encode::LendingPool<encode::ColourHistogram>& histograms() {
  static encode::LendingPool<encode::ColourHistogram> pool;
  return pool;
}

// Lent like the histograms: an encoder's tables (2 MiB of run codes) are worth keeping between frames,
// whose first touches of fresh pages otherwise cost as much as the coding of a small frame.
encode::LendingPool<LzwEncoder>& lzw_encoders() {
  static encode::LendingPool<LzwEncoder> pool;
  return pool;
}

// The palette and indices of an image of `width` x `height` pixels from its histogram.
Quantized quantize_histogram(const encode::ColourHistogram& histogram, std::uint32_t width, std::uint32_t height,
                             std::size_t room, std::size_t reduced) {
  Quantized out;
  out.exact = histogram.colours.size() <= room;
  const std::size_t reserved = kMaxPaletteColours - room;
  encode::PaletteMapping mapping =
      encode::build_palette(histogram, out.exact ? room : std::max<std::size_t>(reduced, reserved + 2) - reserved);
  out.image.width = width;
  out.image.height = height;
  encode::remap(histogram, mapping, out.image.indices);
  out.image.indices.resize(static_cast<std::size_t>(width) * height);
  if (!out.exact)
    for (std::size_t id = 0; id < histogram.colours.size(); ++id)
      out.error +=
          histogram.counts[id] * static_cast<std::uint64_t>(squared_distance(
                                     histogram.colours[id], mapping.palette[mapping.id_to_index[id]]));
  out.image.palette = std::move(mapping.palette);
  return out;
}

// In a frame whose colours had to be reduced anyway, a pixel takes the palette entry of the pixel coded just
// before it, or else of the one above it, when that entry lies within `tolerance` squared RGB distance of
// its own colour (12 at the default quality: about two levels a channel): runs and rows that repeat make
// longer LZW strings. The frames of a zoomed screen recording come out about a fifth smaller, at near 50 dB
// PSNR instead of near 58; frames drawn exactly are left alone.

// `pixels` are the recorded colours of the `width`-wide image the indices draw; `skip_index` (or -1) marks
// pixels that keep what is shown, which neither change nor lend their entry.
void lengthen_runs(std::vector<std::uint8_t>& indices,
                   const std::vector<std::array<std::uint8_t, 3>>& palette, const std::uint8_t* pixels,
                   int skip_index, std::size_t width, int tolerance) {
  if (tolerance <= 0) return;
  auto close = [&](std::size_t i, std::uint8_t idx) {
    const std::uint8_t* p = pixels + i * 4;
    const auto& c = palette[idx];
    const int dr = p[0] - c[0], dg = p[1] - c[1], db = p[2] - c[2];
    return dr * dr + dg * dg + db * db <= tolerance;
  };
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] == skip_index) continue;
    const std::uint8_t prev = indices[i - 1];
    if (prev == indices[i]) continue;
    if (prev != skip_index && close(i, prev)) {
      indices[i] = prev;
    } else if (i >= width) {
      const std::uint8_t up = indices[i - width];
      if (up != skip_index && up != indices[i] && close(i, up)) indices[i] = up;
    }
  }
}


struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width == 0 || height == 0; }
};

// Changes are measured against the previous frame as recorded, not as decoded: after a frame whose colours
// had to be reduced, the decoded picture differs from the recording almost everywhere, and measuring against
// it would make every later frame full-size. A pixel left alone keeps the colour the last frame that drew
// it chose for this very same recorded colour. As the previous frame's colours are all a frame's coding
// needs, frames are coded independently of one another.
Rect changed_rect(const base::RgbaFrame& previous, const base::RgbaFrame& frame) {
  const std::uint32_t w = frame.width, h = frame.height;
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  std::uint32_t left = w, right = 0, top = h, bottom = 0;  // right and bottom exclusive
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* a = frame.at(0, y);
    const std::uint8_t* b = previous.at(0, y);
    if (std::memcmp(a, b, row_bytes) == 0) continue;
    std::uint32_t first = 0;
    while (first < w && same_colour(a + first * 4, b + first * 4)) ++first;
    if (first == w) continue;  // only alpha differs
    std::uint32_t last = w - 1;
    while (last >= right && last > first && same_colour(a + last * 4, b + last * 4)) --last;
    left = std::min(left, first);
    right = std::max(right, last + 1);
    top = std::min(top, y);
    bottom = y + 1;
  }
  if (top >= bottom) return Rect{};
  return Rect{left, top, right - left, bottom - top};
}

void put_descriptor(const Rect& rect, std::uint8_t flags, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(0x2C);
  put16(out, rect.x);
  put16(out, rect.y);
  put16(out, rect.width);
  put16(out, rect.height);
  out.push_back(flags);
}

// With a table of its own.
void code_image(LzwEncoder& lzw, const Rect& rect, const std::vector<std::array<std::uint8_t, 3>>& palette,
                const std::vector<std::uint8_t>& indices, std::vector<std::uint8_t>& out) {
  const int bits = table_bits_for(palette.size());
  put_descriptor(rect, static_cast<std::uint8_t>(0x80 | (bits - 1)), out);  // local table, not interlaced
  const std::size_t table_size = std::size_t{1} << bits;
  for (const auto& c : palette) out.insert(out.end(), c.begin(), c.end());
  out.resize(out.size() + (table_size - palette.size()) * 3, 0);
  lzw.append_image_data(indices, lzw_min_code_size_for(palette.size()), out);
}

}  // namespace

namespace detail {
// The file's global colour table: the first frame's palette and, when it leaves room, an entry after it
// for transparency. A later rectangle that the table draws about as closely as a table of its own would
// is coded with it and saves its own: on a screen recording the same colours come back frame after frame,
// and a table of 256 entries is 768 bytes, more than many a small change's pixels.
struct GifGlobalTable {
  std::vector<std::array<std::uint8_t, 3>> palette;
  int transparent = -1;
  int bits = 1;  // the table as written holds 2^bits entries
  NearestEntry search;
};
}  // namespace detail

namespace {
using GlobalTable = detail::GifGlobalTable;

// With the global table.
void code_image(LzwEncoder& lzw, const Rect& rect, const GlobalTable& global,
                const std::vector<std::uint8_t>& indices, std::vector<std::uint8_t>& out) {
  put_descriptor(rect, 0, out);
  lzw.append_image_data(indices, lzw_min_code_size_for(std::size_t{1} << global.bits), out);
}

// The global table of the first frame's palette.
std::shared_ptr<const GlobalTable> make_global_table(
    const std::vector<std::array<std::uint8_t, 3>>& palette) {
  auto table = std::make_shared<GlobalTable>();
  table->palette = palette;
  table->transparent = palette.size() < kMaxPaletteColours ? static_cast<int>(palette.size()) : -1;
  table->bits = table_bits_for(palette.size() + (table->transparent >= 0 ? 1 : 0));
  std::vector<float> channels[3];
  for (const auto& c : palette)
    for (int a = 0; a < 3; ++a) channels[a].push_back(c[static_cast<std::size_t>(a)]);
  table->search.assign(channels[0].data(), channels[1].data(), channels[2].data(), palette.size());
  return table;
}

void put_global_table(const GlobalTable& table, std::vector<std::uint8_t>& out) {
  for (const auto& c : table.palette) out.insert(out.end(), c.begin(), c.end());
  out.resize(out.size() + ((std::size_t{1} << table.bits) - table.palette.size()) * 3, 0);
}

// Each colour of `histogram` drawn with its nearest entry of the global table: the entries, and the
// squared RGB distance of the pixels to them, summed over all `pixels` and over the `changed_pixels`
// counted in `changed` (pixels per colour id; null: none). A sum of which more than one pixel in 64 lies
// further than `farthest` from its entry is of no use: scattered strays are not seen in a large change,
// but a colour visibly off in a small one is not made up for by the bytes saved. Gives up, false, as soon
// as neither sum can be of use or the smaller reaches `limit`: that coding would not be chosen.
bool map_to_global(const encode::ColourHistogram& histogram, const GlobalTable& global, std::size_t pixels,
                   const std::uint32_t* changed, std::size_t changed_pixels, double limit, int farthest,
                   std::vector<std::uint8_t>& entry, std::uint64_t& all_error, std::uint64_t& changed_error) {
  constexpr std::uint64_t kUseless = std::numeric_limits<std::uint64_t>::max() / 2;
  const std::size_t n = histogram.colours.size();
  entry.resize(n);
  all_error = changed_error = 0;
  if (!changed) changed_error = kUseless;
  std::uint64_t strays_left = pixels / 64, changed_strays_left = changed_pixels / 64;
  std::size_t hint = 0;
  for (std::size_t id = 0; id < n; ++id) {
    const std::uint32_t c = histogram.colours[id];
    const std::array<std::uint8_t, 3> colour{static_cast<std::uint8_t>(c & 0xFF),
                                             static_cast<std::uint8_t>((c >> 8) & 0xFF),
                                             static_cast<std::uint8_t>((c >> 16) & 0xFF)};
    hint = global.search.find(colour, hint);
    entry[id] = static_cast<std::uint8_t>(hint);
    const int d = squared_distance(c, global.palette[hint]);
    if (d > farthest) {
      if (histogram.counts[id] > strays_left) all_error = kUseless;
      strays_left -= std::min<std::uint64_t>(strays_left, histogram.counts[id]);
      if (changed) {
        if (changed[id] > changed_strays_left) changed_error = kUseless;
        changed_strays_left -= std::min<std::uint64_t>(changed_strays_left, changed[id]);
      }
    }
    if (all_error < kUseless) all_error += histogram.counts[id] * static_cast<std::uint64_t>(d);
    if (changed_error < kUseless) changed_error += changed[id] * static_cast<std::uint64_t>(d);
    if (static_cast<double>(std::min(changed_error, all_error)) >= limit) return false;
  }
  return true;
}

using CodedFrame = detail::GifCodedFrame;

// Frames coded at the same time: as many as about this many bytes of frames allow (each coding holds a few
// frames' worth), within 1..8: seven 1280x720 frames, three at 1920x1080; a 1080p recording framed at 720p
// then peaks near 200 MB, whatever its length. At least four even on fewer processors: frames differ in
// cost (a still one is cheap, a scroll dear), and the cheap ones fill the gaps while a dear one is coded.
constexpr std::size_t kCodingFrameBytes = 28u << 20;
constexpr std::size_t kMinFramesInFlight = 4;
std::size_t frames_in_flight_for(const base::RgbaFrame& frame) {
  const std::size_t by_memory = kCodingFrameBytes / std::max<std::size_t>(frame.pixels.size(), 1);
  static const std::size_t processors = platform::usable_processors();
  return std::clamp<std::size_t>(std::min(by_memory, std::max(processors, kMinFramesInFlight)), 1, 8);
}

// The first frame, quantized already (its palette is the global table).
CodedFrame code_first(const base::RgbaFrame& frame, Quantized first, const GlobalTable& global,
                      const GifQualitySettings& quality) {
  CodedFrame out;
  if (!first.exact)
    lengthen_runs(first.image.indices, first.image.palette, frame.pixels.data(), -1, frame.width,
                  quality.run_tolerance);
  const auto lzw = lzw_encoders().take();
  code_image(*lzw, Rect{0, 0, frame.width, frame.height}, global, first.image.indices, out.image);
  return out;
}

// A coding of a changed rectangle and how far its pixels lie from their recorded colours.
struct Candidate {
  std::vector<std::uint8_t> image;
  int transparent = -1;
  std::uint64_t error = 0;
  bool exact = false;
  std::size_t table_bytes = 0;  // of its own table
};

using GlobalTableFuture = std::shared_future<std::shared_ptr<const GlobalTable>>;

CodedFrame code_change(const base::RgbaFrame& previous, const base::RgbaFrame& frame,
                       const GlobalTableFuture& table, const GifQualitySettings& quality) {
  CodedFrame out;
  const Rect rect = changed_rect(previous, frame);
  if (rect.empty()) {
    out.unchanged = true;
    return out;
  }
  const std::size_t count = static_cast<std::size_t>(rect.width) * rect.height;
  base::RgbaFrame region(rect.width, rect.height);
  std::vector<std::uint8_t> changed_mask(count);
  std::size_t changed = 0;
  for (std::uint32_t y = 0; y < rect.height; ++y) {
    const std::uint8_t* src = frame.at(rect.x, rect.y + y);
    const std::uint8_t* old = previous.at(rect.x, rect.y + y);
    std::memcpy(region.pixels.data() + static_cast<std::size_t>(y) * rect.width * 4, src,
                static_cast<std::size_t>(rect.width) * 4);
    std::uint8_t* mask = changed_mask.data() + static_cast<std::size_t>(y) * rect.width;
    // Whole pixels as words, alpha masked off: the compiler compares many at a time.
    constexpr std::uint32_t kColourBits = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
    std::size_t row_changed = 0;
    for (std::uint32_t x = 0; x < rect.width; ++x) {
      std::uint32_t a, b;
      std::memcpy(&a, src + x * 4, 4);
      std::memcpy(&b, old + x * 4, 4);
      mask[x] = ((a ^ b) & kColourBits) != 0 ? 1 : 0;
      row_changed += mask[x];
    }
    changed += row_changed;
  }

  // Two codings of the rectangle, independent of each other: every pixel with the rectangle's own palette,
  // and only the changed pixels over what is shown. The second is only worth trying when most pixels stay
  // as they were: where 60 % or more changed (a zoom, a scroll) it was almost never the smaller one (on
  // nine recordings of a terminal, a browser and an app window, leaving it out made those GIFs at most
  // 0.006 % larger), and it was some 40 % of such a frame's coding work. A large rectangle codes the
  // second on a thread of its own.
  const bool try_transparent = changed < count && changed * 5 < count * 3;
  // Before either coding starts: the second takes its colours from it.
  const auto region_lease = histograms().take();
  const encode::ColourHistogram& region_histogram = encode::histogram_into(region, *region_lease);
  Candidate transparent_local;
  // How many of each colour's pixels changed: the error of a transparent coding counts only those.
  std::vector<std::uint32_t> changed_count;
  auto code_transparent = [&] {
    // The changed pixels in a row of their own, as a histogram: the rectangle's colour ids stand in for
    // looking their colours up again.
    const auto lease = histograms().take();
    encode::marked_histogram_into(region, region_histogram, changed_mask.data(), *lease, &changed_count);
    auto [image, exact, error] = quantize_histogram(*lease, static_cast<std::uint32_t>(changed), 1,
                                                    kMaxPaletteColours - 1, quality.reduced_colours);
    transparent_local.exact = exact;
    transparent_local.error = error;
    const auto transparent = static_cast<std::uint8_t>(image.palette.size());
    transparent_local.transparent = transparent;
    image.palette.push_back({0, 0, 0});
    transparent_local.table_bytes = std::size_t{3} << table_bits_for(image.palette.size());
    std::vector<std::uint8_t> indices(count);
    image.indices.push_back(0);  // read past the last changed pixel, never used
    const std::uint8_t* next = image.indices.data();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t m = changed_mask[i];
      indices[i] = m ? *next : transparent;
      next += m;
    }
    if (!exact)
      lengthen_runs(indices, image.palette, region.pixels.data(), transparent, rect.width,
                    quality.run_tolerance);
    const auto lzw = lzw_encoders().take();
    code_image(*lzw, rect, image.palette, indices, transparent_local.image);
  };
  // Declared after everything the lambda touches, so that even when the opaque coding throws, the
  // second coding is waited for before those go away. Taken below: run here if no worker began it.
  runtime::OrderedJobs<bool> second(runtime::shared_workers(), 1);
  if (try_transparent && count >= kSecondThreadPixels)
    second.submit([&] {
      code_transparent();
      return base::Outcome<bool>(true);
    });

  // A coding's cost: its bytes, each worth `per_byte` of error, and its error.
  const double per_byte = quality.error_per_byte;
  auto cost = [per_byte](const Candidate& c) {
    return static_cast<double>(c.image.size()) * per_byte + static_cast<double>(c.error);
  };
  Candidate best;
  {
    auto [opaque, exact, error] = quantize_histogram(region_histogram, rect.width, rect.height,
                                                     kMaxPaletteColours, quality.reduced_colours);
    if (!exact)
      lengthen_runs(opaque.indices, opaque.palette, region.pixels.data(), -1, rect.width,
                    quality.run_tolerance);
    const auto lzw = lzw_encoders().take();
    code_image(*lzw, rect, opaque.palette, opaque.indices, best.image);
    best.exact = exact;
    best.error = error;
    best.table_bytes = std::size_t{3} << table_bits_for(opaque.palette.size());
  }
  if (try_transparent) {
    if (second.size() > 0) {
      if (const auto coded = second.take(); !coded.has_value()) throw std::runtime_error(coded.error());
    } else {
      code_transparent();
    }
    // The cheaper wins (bytes and error, as below), except that a frame drawn exactly is not given up for
    // one whose 255 colours are too few for the changed pixels.
    if (cost(transparent_local) < cost(best) && (transparent_local.exact || !best.exact)) {
      best = std::move(transparent_local);
    }
  }

  // The same with the global table. Its codes are as wide as the table's, at least as wide as those of the
  // rectangle's own: all it saves is about that table, so it is only coded when the error it adds is
  // worth fewer bytes than that. The first frame's coding makes the table; it began before this one.
  const GlobalTable& global = *table.get();
  const bool try_global_transparent = try_transparent && global.transparent >= 0;
  const double limit = static_cast<double>(best.error) + static_cast<double>(best.table_bytes) * per_byte;
  std::vector<std::uint8_t> entry;
  std::uint64_t changed_error = 0, opaque_error = 0;
  const bool worth_coding =
      map_to_global(region_histogram, global, count, try_global_transparent ? changed_count.data() : nullptr,
                    changed, limit, quality.keep_exact && best.exact ? 0 : quality.farthest_global, entry,
                    opaque_error, changed_error);
  if (worth_coding) {
    std::vector<std::uint8_t> indices(count);
    std::size_t i = 0;
    for (const auto& run : region_histogram.runs) {
      std::memset(indices.data() + i, entry[run.id], run.length);
      i += run.length;
    }
    const auto lzw = lzw_encoders().take();
    if (try_global_transparent && static_cast<double>(changed_error) < limit) {
      Candidate global_transparent;
      global_transparent.error = changed_error;
      global_transparent.transparent = global.transparent;
      std::vector<std::uint8_t> marked = indices;
      for (std::size_t j = 0; j < count; ++j)
        if (!changed_mask[j]) marked[j] = static_cast<std::uint8_t>(global.transparent);
      if (changed_error > 0)
        lengthen_runs(marked, global.palette, region.pixels.data(), global.transparent, rect.width,
                      quality.run_tolerance);
      code_image(*lzw, rect, global, marked, global_transparent.image);
      if (cost(global_transparent) < cost(best)) best = std::move(global_transparent);
    }
    if (static_cast<double>(opaque_error) < limit) {
      Candidate global_opaque;
      global_opaque.error = opaque_error;
      if (opaque_error > 0)
        lengthen_runs(indices, global.palette, region.pixels.data(), -1, rect.width, quality.run_tolerance);
      code_image(*lzw, rect, global, indices, global_opaque.image);
      if (cost(global_opaque) < cost(best)) best = std::move(global_opaque);
    }
  }
  out.image = std::move(best.image);
  out.transparent = best.transparent;
  return out;
}

// Runs on the workers: whatever it throws comes back, through the jobs, as the frame's error.
base::Outcome<CodedFrame> code_frame(const std::shared_ptr<const base::RgbaFrame>& previous,
                                     const std::shared_ptr<const base::RgbaFrame>& frame,
                                     const GlobalTableFuture& global, GifQualitySettings quality) {
  return code_change(*previous, *frame, global, quality);
}

// The first frame: its palette becomes the global table, handed to the later frames' codings through
// `table` as soon as it is made (a failure too).
base::Outcome<CodedFrame> code_first_frame(const base::RgbaFrame& frame,
                                           std::promise<std::shared_ptr<const GlobalTable>>& table,
                                           GifQualitySettings quality) {
  try {
    // The last entry stays free for transparency unless the frame has exactly as many colours as a table
    // holds.
    const auto lease = histograms().take();
    const encode::ColourHistogram& histogram = encode::histogram_into(frame, *lease);
    const std::size_t room =
        histogram.colours.size() == kMaxPaletteColours ? kMaxPaletteColours : kMaxPaletteColours - 1;
    Quantized first = quantize_histogram(histogram, frame.width, frame.height, room, quality.first_colours);
    std::shared_ptr<const GlobalTable> global = make_global_table(first.image.palette);
    table.set_value(global);
    CodedFrame out = code_first(frame, std::move(first), *global, quality);
    out.global = std::move(global);
    return out;
  } catch (...) {
    try {
      table.set_exception(std::current_exception());
    } catch (const std::future_error&) {
      // the table was handed over already: the failure is this frame's alone
    }
    throw;
  }
}

}  // namespace

GifQualitySettings gif_quality_settings(std::uint32_t quality) {
  const int q = static_cast<int>(std::clamp(quality, kGifMinQuality, kGifMaxQuality));
  GifQualitySettings s;
  // Entries double every quarter of the range: each doubling costs about as many bytes and buys about
  // as many dB on screen recordings, so equal steps of quality are roughly equal steps of both.
  s.reduced_colours = static_cast<std::size_t>(std::lround(16.0 * std::exp2(4.0 * (q - 1) / 99.0)));
  // Run lengthening buys little size for the closeness it costs (on six recordings of a terminal, a browser
  // and an app window, 256 entries with a tolerance of 12 were both larger and 2 to 7 dB further than 128
  // entries without it), so it only helps the lowest qualities, where entries are already few.
  s.run_tolerance = q >= 50 ? 0 : static_cast<int>((24 * (50 - q) * 2 + 49) / 98);
  // A byte is worth twice the error every fifth of the range down, and a change drawn with the global table
  // may stray twice as far: at the default a stray is about eight levels a channel. At the top quality a
  // frame whose own palette draws it exactly is drawn exactly.
  s.error_per_byte = 1024.0 * std::exp2((80.0 - q) / 20.0);
  s.farthest_global = static_cast<int>(std::lround(192.0 * std::exp2((80.0 - q) / 20.0)));
  s.keep_exact = q >= static_cast<int>(kGifMaxQuality);
  // What the first frame draws, such as the canvas around the recording, may stay on screen for the whole
  // animation, and its palette is the global table: all its entries, but at the lowest qualities, which
  // are for the smallest files.
  s.first_colours = static_cast<std::size_t>(std::min(256, 128 + 8 * q));
  return s;
}

std::uint64_t gif_frame_start(std::uint64_t index, std::uint32_t fps) {
  return (index * 200 + fps) / (std::uint64_t{2} * fps);
}

GifAnimationWriter::GifAnimationWriter() = default;
// OutputFile abandons an uncommitted file; the frames being coded are waited for first.
GifAnimationWriter::~GifAnimationWriter() { discard_coding(); }

void GifAnimationWriter::discard_coding() {
  coding_.reset();  // waits for the codings under way
  previous_.reset();
  global_.reset();
  global_table_ = {};
}

base::Status GifAnimationWriter::fail(const std::string& reason) {
  discard_coding();
  // Composed first: the reason may be the output file's own error text, gone once the file is.
  base::Status failure = base::unexpected("Failed to encode GIF frame: " + reason);
  if (output_) output_->abort();
  output_.reset();
  file_ = nullptr;
  return failure;
}

base::Status GifAnimationWriter::open(const std::string& path, const GifAnimationOptions& options) {
  discard_coding();
  output_.reset();
  file_ = nullptr;
  written_ = 0;
  frames_seen_ = 0;
  frames_added_ = 0;
  pending_.clear();
  if (options.fps < kGifMinFps || options.fps > kGifMaxFps)
    return fail("the frame rate must lie between " + std::to_string(kGifMinFps) + " and " +
                std::to_string(kGifMaxFps) + " frames per second, not " + std::to_string(options.fps));
  if (options.quality < kGifMinQuality || options.quality > kGifMaxQuality)
    return fail("the quality must lie between " + std::to_string(kGifMinQuality) + " and " +
                std::to_string(kGifMaxQuality) + ", not " + std::to_string(options.quality));
  fps_ = options.fps;
  quality_ = gif_quality_settings(options.quality);
  output_ = std::make_unique<platform::OutputFile>();
  if (!output_->open(path, options.output)) {
    const std::string reason = output_->error();
    output_.reset();
    return base::unexpected("Failed to create output file " + path + ": " + reason);
  }
  file_ = output_->stream();
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  return {};
}

bool GifAnimationWriter::write_bytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return true;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return false;
  written_ += bytes.size();
  return true;
}

// Takes the oldest frame's coding and writes what it completes: the header with the first frame, and the
// frame before it otherwise (whose delay is now known), unless the frame was merged.
std::string GifAnimationWriter::apply_oldest() {
  base::Outcome<CodedFrame> taken = coding_->take();
  if (!taken.has_value()) return taken.error().empty() ? std::string("coding failed") : taken.error();
  CodedFrame coded = std::move(taken.value());
  if (frames_seen_ == 0) {
    if (!coded.global) return "the first frame has no colour table";
    global_ = std::move(coded.global);
    header_.clear();
    static constexpr std::uint8_t kSignature[] = {'G', 'I', 'F', '8', '9', 'a'};
    // A global table, 8-bit colour resolution, background 0, no aspect ratio.
    const std::uint8_t screen_flags[] = {static_cast<std::uint8_t>(0xF0 | (global_->bits - 1)), 0, 0};
    // NETSCAPE2.0 application block: loop count 0 means repeat for ever.
    static constexpr std::uint8_t kLoop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E',
                                             '2',  '.',  '0',  0x03, 0x01, 0x00, 0x00, 0x00};
    put_bytes(header_, kSignature);
    put16(header_, width_);
    put16(header_, height_);
    put_bytes(header_, screen_flags);
    put_global_table(*global_, header_);
    put_bytes(header_, kLoop);
    if (!write_bytes(header_)) return std::generic_category().message(errno);
  } else if (coded.unchanged) {
    ++frames_seen_;  // shown for longer: the pending frame's delay grows
    return {};
  } else if (!write_pending(frames_seen_)) {
    return std::generic_category().message(errno);
  }
  pending_ = std::move(coded.image);
  pending_transparent_ = coded.transparent;
  pending_start_ = frames_seen_;
  ++frames_seen_;
  return {};
}

bool GifAnimationWriter::write_pending(std::uint64_t end_index) {
  std::uint64_t delay = gif_frame_start(end_index, fps_) - gif_frame_start(pending_start_, fps_);
  header_.clear();
  const auto first = static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kMaxDelay));
  put_graphic_control(header_, first, pending_transparent_);
  if (!write_bytes(header_) || !write_bytes(pending_)) return false;
  delay -= first;
  // A still longer than the delay field can say: invisible 1x1 frames carry the rest of its time.
  while (delay > 0) {
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kMaxDelay));
    header_.clear();
    put_graphic_control(header_, part, 0);
    static const std::vector<std::array<std::uint8_t, 3>> kFillerPalette{{0, 0, 0}, {0, 0, 0}};
    static const std::vector<std::uint8_t> kFillerPixel{0};
    code_image(lzw_, Rect{0, 0, 1, 1}, kFillerPalette, kFillerPixel, opaque_);
    if (!write_bytes(header_) || !write_bytes(opaque_)) return false;
    delay -= part;
  }
  return true;
}

base::Status GifAnimationWriter::add_frame(const base::RgbaFrame& frame) {
  std::shared_ptr<const base::RgbaFrame> copy;
  try {
    copy = std::make_shared<const base::RgbaFrame>(frame);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return add_frame(std::move(copy));
}

base::Status GifAnimationWriter::add_frame(std::shared_ptr<const base::RgbaFrame> shared) {
  if (!shared) return fail("image has no pixels");
  const base::RgbaFrame& frame = *shared;
  if (!file_) return fail("the GIF file is not open");
  if (frame.width == 0 || frame.height == 0) return fail("image has no pixels");
  if (frame.width > kGifMaxSide || frame.height > kGifMaxSide)
    return fail("image dimensions exceed the GIF limit of 65535 pixels");
  if (frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height * 4)
    return fail("the frame holds " + std::to_string(frame.pixels.size()) + " bytes, not " +
                std::to_string(static_cast<std::size_t>(frame.width) * frame.height * 4) + " for " +
                std::to_string(frame.width) + "x" + std::to_string(frame.height) + " pixels");
  if (frames_added_ > 0 && (frame.width != width_ || frame.height != height_))
    return fail("the frame is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                " but the animation is " + std::to_string(width_) + "x" + std::to_string(height_));
  try {
    // The oldest coding is taken once enough are under way: it bounds the frames held at a few.
    if (frames_added_ == 0) {
      std::optional<runtime::WorkerPool> pool = runtime::shared_workers();
      const std::size_t in_flight = frames_in_flight_for(frame);
      coding_ = std::make_unique<runtime::OrderedJobs<CodedFrame>>(std::move(pool), in_flight);
      auto table = std::make_shared<std::promise<std::shared_ptr<const GlobalTable>>>();
      global_table_ = table->get_future().share();
      coding_->submit(
          [shared, table, quality = quality_] { return code_first_frame(*shared, *table, quality); });
    } else {
      if (coding_->full())
        if (const std::string failure = apply_oldest(); !failure.empty()) return fail(failure);
      coding_->submit([previous = previous_, shared, global = global_table_, quality = quality_] {
        return code_frame(previous, shared, global, quality);
      });
    }
    previous_ = std::move(shared);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  width_ = frame.width;
  height_ = frame.height;
  ++frames_added_;
  return {};
}

base::Outcome<std::uint64_t> GifAnimationWriter::finish() {
  auto failure = [this](const std::string& reason) {
    return base::unexpected(fail(reason).error());
  };
  if (!file_) return failure("the GIF file is not open");
  try {
    while (coding_ && coding_->size() > 0)
      if (const std::string coding = apply_oldest(); !coding.empty()) return failure(coding);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  previous_.reset();
  if (frames_seen_ == 0) return failure("the animation has no frames");
  if (!write_pending(frames_seen_)) return failure(std::generic_category().message(errno));
  header_.assign(1, 0x3B);  // trailer
  if (!write_bytes(header_)) return failure(std::generic_category().message(errno));
  if (!output_->commit()) return failure(output_->error());
  output_.reset();
  file_ = nullptr;
  frames_seen_ = 0;
  frames_added_ = 0;
  return written_;
}

}  // namespace velmora::encode
