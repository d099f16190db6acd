#include "composer/scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/limits.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::composer {

namespace {

// Filter weights are multiples of 2^-14 that add up to exactly 1 for each output pixel. With
// 8-bit samples every product and every sum of the horizontal pass is exact in a float, so a
// flat source stays exactly flat, and float lanes keep both passes vectorisable.
constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;

// The source pixels (first .. first + count - 1) one output pixel of an axis is made from.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output pixel, unused ones zero
  std::uint32_t stride = 0;
};

// The weights of one output pixel as fractions, before rounding to fixed point. Filled in place,
// so that the buffers of one axis serve all its pixels.
struct RawTaps {
  std::uint32_t first = 0;
  std::vector<double> parts;
};

// Box filter: the output pixel covers [lo, hi) of the source; each source pixel weighs the part
// of it inside that footprint.
void area_taps(double lo, double hi, std::uint32_t size, RawTaps& t) {
  lo = std::clamp(lo, 0.0, static_cast<double>(size));
  hi = std::clamp(hi, lo, static_cast<double>(size));
  const auto i0 = std::min(static_cast<std::uint32_t>(std::floor(lo)), size - 1);
  const auto i1 = std::max(std::min(static_cast<std::uint32_t>(std::ceil(hi)), size), i0 + 1);
  t.first = i0;
  t.parts.clear();
  const double span = hi - lo;
  for (std::uint32_t i = i0; i < i1; ++i) {
    const double part = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
    t.parts.push_back(span > 0.0 ? std::max(part, 0.0) / span : 1.0);
  }
}

// Tent filter through pixel centres, clamped to the source's edge pixels.
void bilinear_taps(double s, std::uint32_t size, RawTaps& t) {
  const double fl = std::floor(s);
  const double f = s - fl;
  const auto clamp_index = [size](double i) {
    return static_cast<std::uint32_t>(std::clamp(i, 0.0, static_cast<double>(size - 1)));
  };
  const std::uint32_t a = clamp_index(fl), b = clamp_index(fl + 1.0);
  t.first = a;
  t.parts.clear();
  if (a == b) {
    t.parts.push_back(1.0);
  } else {
    t.parts.push_back(1.0 - f);
    t.parts.push_back(f);
  }
}

// The raw taps of output pixel `k` of `out` showing [origin, origin + length) of `size` pixels.
void pixel_taps(double origin, double length, std::uint32_t size, std::uint32_t out, std::uint32_t k, RawTaps& t) {
  const double n = out, step = length / n;
  if (length > n)
    area_taps(origin + k * step, origin + (k + 1.0) * step, size, t);
  else
    bilinear_taps(origin + (k + 0.5) * step - 0.5, size, t);
}

// Rounds each part to fixed point into `w` and gives any rounding remainder to the largest part;
// the zero weights at either end are left out of the range it gives, [lo, hi) of `w`.
std::pair<std::size_t, std::size_t> fixed_weights(const RawTaps& raw, std::vector<std::int32_t>& w) {
  w.resize(raw.parts.size());
  std::int32_t sum = 0;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<std::int32_t>(std::lround(raw.parts[i] * kWeightOne));
    sum += w[i];
    if (w[i] > w[largest]) largest = i;
  }
  w[largest] += kWeightOne - sum;
  std::size_t lo = 0, hi = w.size();
  while (hi - lo > 1 && w[lo] == 0) ++lo;
  while (hi - lo > 1 && w[hi - 1] == 0) --hi;
  return {lo, hi};
}

// Taps for `out` pixels showing [origin, origin + length) of a source axis of `size` pixels.
AxisTaps axis_taps(float origin, float length, std::uint32_t size, std::uint32_t out) {
  AxisTaps axis;
  axis.first.resize(out);
  axis.count.resize(out);
  std::vector<std::int32_t> fixed;  // every pixel's weights, `kept` apart
  std::vector<std::size_t> kept(out);
  RawTaps raw;
  std::vector<std::int32_t> w;
  for (std::uint32_t k = 0; k < out; ++k) {
    pixel_taps(origin, length, size, out, k, raw);
    const auto [lo, hi] = fixed_weights(raw, w);
    axis.first[k] = raw.first + static_cast<std::uint32_t>(lo);
    axis.count[k] = static_cast<std::uint32_t>(hi - lo);
    axis.stride = std::max(axis.stride, axis.count[k]);
    kept[k] = fixed.size();
    fixed.insert(fixed.end(), w.begin() + static_cast<std::ptrdiff_t>(lo), w.begin() + static_cast<std::ptrdiff_t>(hi));
  }
  // Every output pixel gets `stride` taps (the missing ones weigh zero), so the passes run loops of
  // one fixed length; near the far edge the taps start earlier to stay inside the source.
  axis.weights.assign(static_cast<std::size_t>(out) * axis.stride, 0);
  for (std::size_t k = 0; k < out; ++k) {
    const std::uint32_t first = std::min(axis.first[k], size - axis.stride);
    const std::size_t skip = axis.first[k] - first;
    for (std::size_t t = 0; t < axis.count[k]; ++t)
      axis.weights[k * axis.stride + skip + t] = static_cast<float>(fixed[kept[k] + t]) / static_cast<float>(kWeightOne);
    axis.first[k] = first;
    axis.count[k] = axis.stride;
  }
  return axis;
}

// The source pixels [lo, hi) that the taps of axis_taps read by, every one (those of weight zero
// too), found without making the weights: a video source asks this of each camera's view.
std::pair<std::uint32_t, std::uint32_t> axis_reach(float origin, float length, std::uint32_t size, std::uint32_t out) {
  std::vector<std::uint32_t> firsts(out);
  std::uint32_t stride = 0;
  RawTaps raw;
  std::vector<std::int32_t> w;
  for (std::uint32_t k = 0; k < out; ++k) {
    pixel_taps(origin, length, size, out, k, raw);
    const auto [lo, hi] = fixed_weights(raw, w);
    firsts[k] = raw.first + static_cast<std::uint32_t>(lo);
    stride = std::max(stride, static_cast<std::uint32_t>(hi - lo));
  }
  std::uint32_t lo = size, hi = 0;
  for (const std::uint32_t f : firsts) {
    const std::uint32_t first = std::min(f, size - stride);
    lo = std::min(lo, first);
    hi = std::max(hi, std::min(first + stride, size));
  }
  return {lo, hi};
}

// One source row filtered horizontally into 4 float channels per output pixel. N is the number
// of taps, fixed at compile time for the usual ones so the tap loop unrolls.
template <std::uint32_t N>
void horizontal_pass_n(const float* src_row, const AxisTaps& h, float* out) {
  const std::size_t n = h.first.size();
  const std::uint32_t taps = N ? N : h.stride;
  for (std::size_t k = 0; k < n; ++k) {
    const float* s = src_row + static_cast<std::size_t>(h.first[k]) * 4;
    const float* w = h.weights.data() + k * taps;
#if defined(__SSE2__)
    // One pixel's four channels in one register, the weight broadcast: the compiler's own
    // vectorisation of the loop below gathers them lane by lane. The same products and sums in
    // the same order, so the same bytes.
    __m128 v = _mm_setzero_ps();
    for (std::uint32_t t = 0; t < taps; ++t) v = _mm_add_ps(v, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(s + t * 4)));
    _mm_storeu_ps(out + k * 4, v);
#else
    float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint32_t t = 0; t < taps; ++t)
      for (int c = 0; c < 4; ++c) a[c] += w[t] * s[t * 4 + c];
    for (int c = 0; c < 4; ++c) out[k * 4 + c] = a[c];
#endif
  }
}

// Only the source columns the taps reach are widened to float: a zoomed crop reads a small
// part of each row.
struct ColumnRange {
  std::size_t begin = 0, end = 0;  // in samples (4 per pixel)
};

ColumnRange reached_columns(const AxisTaps& h, std::uint32_t src_width) {
  if (h.first.empty()) return {};
  std::size_t hi = 0;
  for (std::uint32_t f : h.first) hi = std::max<std::size_t>(hi, std::size_t{f} + h.stride);
  return {std::size_t{h.first.front()} * 4, std::min<std::size_t>(hi, src_width) * 4};
}

void horizontal_pass(const std::uint8_t* src_row, std::vector<float>& samples, const ColumnRange& columns,
                     const AxisTaps& h, float* out) {
  for (std::size_t i = columns.begin; i < columns.end; ++i) samples[i] = src_row[i];
  switch (h.stride) {
    case 1: return horizontal_pass_n<1>(samples.data(), h, out);
    case 2: return horizontal_pass_n<2>(samples.data(), h, out);
    case 3: return horizontal_pass_n<3>(samples.data(), h, out);
    case 4: return horizontal_pass_n<4>(samples.data(), h, out);
    default: return horizontal_pass_n<0>(samples.data(), h, out);
  }
}

// Output rows [row_begin, row_end) of the smooth scale. Every output row depends only on the
// taps, so bands of rows done apart give the same bytes as one pass.
void scale_smooth_rows(const base::RgbaFrame& src, const AxisTaps& h, const AxisTaps& v, base::RgbaFrame& dst,
                       const FrameRect& rect, std::span<const RowSpan> spans, std::uint32_t row_begin,
                       std::uint32_t row_end) {
  // The horizontally filtered source rows the current output row needs, kept in a ring: output
  // rows walk down the source, so each source row is filtered once.
  const std::size_t row_values = static_cast<std::size_t>(rect.width) * 4;
  const std::uint32_t ring = v.stride;
  const ColumnRange columns = reached_columns(h, src.width);
  std::vector<float> samples(static_cast<std::size_t>(src.width) * 4);
  std::vector<float> rows(row_values * ring);
  std::vector<std::int64_t> held(ring, -1);
  std::vector<const float*> taps(ring);
  std::vector<float> acc(row_values);
  for (std::uint32_t r = row_begin; r < row_end; ++r) {
    const std::uint32_t first = v.first[r], count = v.count[r];
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::uint32_t sr = first + t, slot = sr % ring;
      float* row = rows.data() + slot * row_values;
      if (held[slot] != sr) {
        horizontal_pass(src.at(0, sr), samples, columns, h, row);
        held[slot] = sr;
      }
      taps[t] = row;
    }
    const RowSpan span = spans.empty() ? RowSpan{0, rect.width} : spans[r];
    const float* w = v.weights.data() + static_cast<std::size_t>(r) * v.stride;
    const std::size_t i0 = std::size_t{span.first} * 4, i1 = std::size_t{span.last} * 4;
    // Tap by tap over the whole row, so the inner loop runs along memory.
    for (std::size_t i = i0; i < i1; ++i) acc[i] = w[0] * taps[0][i];
    for (std::uint32_t t = 1; t < count; ++t) {
      const float wt = w[t];
      const float* row = taps[t];
      for (std::size_t i = i0; i < i1; ++i) acc[i] += wt * row[i];
    }
    // Round to nearest; the weights add up to 1, so the sum never leaves 0..255 by more than a
    // rounding error.
    std::uint8_t* out = dst.at(rect.x, rect.y + r);
    for (std::size_t i = i0; i < i1; ++i)
      out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(std::min(acc[i] + 0.5f, 255.0f)));
  }
}

// Rows a band must have at least for a thread of its own to pay off, and the most bands: the
// render's encoders and decoder run beside the scaler.
constexpr std::uint32_t kMinBandRows = 96;
constexpr unsigned kMaxBands = 4;

void scale_smooth(const base::RgbaFrame& src, const CropWindow& crop, base::RgbaFrame& dst,
                  const FrameRect& rect, std::span<const RowSpan> spans) {
  // A band for every three processors: the frame waits for its slowest band, and on a small or
  // busy machine the encoders' threads already fill the processors.
  static const unsigned processors = platform::usable_processors();
  scale_smooth_threads(src, crop, dst, rect, std::min({processors / 3, kMaxBands, rect.height / kMinBandRows}), spans);
}

}  // namespace

FrameRect smooth_footprint(std::uint32_t source_width, std::uint32_t source_height, const CropWindow& crop,
                           std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || source_width == 0 || source_height == 0) return {};
  const auto [x0, x1] = axis_reach(crop.x, crop.width, source_width, width);
  const auto [y0, y1] = axis_reach(crop.y, crop.height, source_height, height);
  return FrameRect{x0, y0, x1 - x0, y1 - y0};
}

void scale_smooth_threads(const base::RgbaFrame& src, const CropWindow& crop, base::RgbaFrame& dst,
                          const FrameRect& rect, unsigned threads, std::span<const RowSpan> spans) {
  const AxisTaps h = axis_taps(crop.x, crop.width, src.width, rect.width);
  const AxisTaps v = axis_taps(crop.y, crop.height, src.height, rect.height);
  const unsigned bands = std::clamp(threads, 1u, std::max(1u, rect.height));
  if (bands == 1) return scale_smooth_rows(src, h, v, dst, rect, spans, 0, rect.height);
  std::vector<std::thread> helpers;
  helpers.reserve(bands - 1);
  auto band_start = [&](unsigned b) { return static_cast<std::uint32_t>(std::uint64_t{rect.height} * b / bands); };
  try {
    for (unsigned b = 1; b < bands; ++b)
      helpers.emplace_back(
          [&, b] { scale_smooth_rows(src, h, v, dst, rect, spans, band_start(b), band_start(b + 1)); });
  } catch (const std::system_error&) {
    // No thread to be had: the bands without a helper are done here.
  }
  const auto helped = static_cast<unsigned>(helpers.size());
  scale_smooth_rows(src, h, v, dst, rect, spans, 0, band_start(1));
  if (helped + 1 < bands) scale_smooth_rows(src, h, v, dst, rect, spans, band_start(helped + 1), rect.height);
  for (std::thread& t : helpers) t.join();
}

namespace {

void scale_nearest(const base::RgbaFrame& src, const CropWindow& crop, base::RgbaFrame& dst,
                   const FrameRect& rect, std::span<const RowSpan> spans) {
  const float wf = static_cast<float>(rect.width), hf = static_cast<float>(rect.height);
  std::vector<std::uint32_t> src_col(rect.width);
  for (std::uint32_t k = 0; k < rect.width; ++k)
    src_col[k] = std::min(saturate_index(static_cast<float>(k) / wf * crop.width + crop.x), src.width - 1);
  const std::size_t src_stride = static_cast<std::size_t>(src.width) * 4;
  const std::uint8_t* prev_srow = nullptr;
  const std::uint8_t* prev_drow = nullptr;
  for (std::uint32_t r = 0; r < rect.height; ++r) {
    const std::uint32_t sr =
        std::min(saturate_index(static_cast<float>(r) / hf * crop.height + crop.y), src.height - 1);
    const std::uint8_t* srow = src.at(0, sr);
    std::uint8_t* drow = dst.at(rect.x, rect.y + r);
    const RowSpan span = spans.empty() ? RowSpan{0, rect.width} : spans[r];
    const bool whole = span.first == 0 && span.last == rect.width;
    if (whole && prev_drow && (srow == prev_srow || std::memcmp(srow, prev_srow, src_stride) == 0)) {
      // Same source content as the row above: the scaled row is the same too.
      std::memcpy(drow, prev_drow, static_cast<std::size_t>(rect.width) * 4);
    } else {
      for (std::uint32_t k = span.first; k < span.last; ++k) std::memcpy(drow + k * 4, srow + src_col[k] * 4, 4);
    }
    prev_srow = srow;
    prev_drow = whole ? drow : nullptr;
  }
}

}  // namespace

std::uint32_t saturate_index(float v) {
  if (!(v > 0.0f)) return 0;  // negative, zero and NaN
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

void scale_into(const base::RgbaFrame& source, const CropWindow& crop, base::RgbaFrame& target,
                const FrameRect& rect, ScaleFilter filter, std::span<const RowSpan> spans) {
  if (rect.width == 0 || rect.height == 0 || source.width == 0 || source.height == 0) return;
  // A whole picture at the rectangle's size: every filter's taps fall on the source pixels.
  if (crop.x == 0.0f && crop.y == 0.0f && crop.width == static_cast<float>(source.width) &&
      crop.height == static_cast<float>(source.height) && rect.width == source.width && rect.height == source.height) {
    for (std::uint32_t y = 0; y < rect.height; ++y) {
      const RowSpan span = spans.empty() ? RowSpan{0, rect.width} : spans[y];
      if (span.last <= span.first) continue;
      std::memcpy(target.at(rect.x + span.first, rect.y + y), source.at(span.first, y),
                  static_cast<std::size_t>(span.last - span.first) * 4);
    }
    return;
  }
  if (filter == ScaleFilter::Smooth)
    scale_smooth(source, crop, target, rect, spans);
  else
    scale_nearest(source, crop, target, rect, spans);
}

}  // namespace velmora::composer
