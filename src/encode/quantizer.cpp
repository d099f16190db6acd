#include "encode/quantizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encode/lending_pool.hpp"

namespace velmora::encode {
namespace {

constexpr std::size_t kMaxColours = 256;
constexpr int kRefinePasses = 8;

// Open-addressing table from packed RGB to a dense colour id. It grows with the number of
// distinct colours (frames hold few), stays small enough for the cache and is reused.
class ColourTable {
 public:
  ColourTable() { resize(1u << 12); }
  // Returns the id of `key`, giving it `fresh` if it is new (then `inserted` is set).
  std::uint32_t lookup(std::uint32_t key, std::uint32_t fresh, bool& inserted) {
    std::uint32_t slot = (key * 0x9E3779B1u) >> shift_;
    while (true) {
      const std::uint32_t k = keys_[slot];
      if (k == key) {
        inserted = false;
        return ids_[slot];
      }
      if (k == 0) break;
      slot = (slot + 1) & mask_;
    }
    inserted = true;
    if ((used_.size() + 1) * 2 > keys_.size()) {
      resize(keys_.size() * 2);
      return insert(key, fresh);
    }
    keys_[slot] = key;
    ids_[slot] = fresh;
    used_.push_back(slot);
    return fresh;
  }
  void reset() {
    for (auto s : used_) keys_[s] = 0;
    used_.clear();
  }

 private:
  std::uint32_t insert(std::uint32_t key, std::uint32_t id) {
    std::uint32_t slot = (key * 0x9E3779B1u) >> shift_;
    while (keys_[slot] != 0) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    ids_[slot] = id;
    used_.push_back(slot);
    return id;
  }
  void resize(std::size_t cap) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> old;
    old.reserve(used_.size());
    for (auto s : used_) old.emplace_back(keys_[s], ids_[s]);
    keys_.assign(cap, 0);
    ids_.assign(cap, 0);
    used_.clear();
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < cap) ++bits;
    shift_ = 32 - bits;
    mask_ = static_cast<std::uint32_t>(cap - 1);
    for (auto [k, id] : old) insert(k, id);
  }

  std::vector<std::uint32_t> keys_;  // 0 = empty; otherwise RGB with bit 24 set
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> used_;
  unsigned shift_ = 20;
  std::uint32_t mask_ = 0;
};

struct Entry {
  std::array<std::uint8_t, 3> c;
  std::uint32_t id;  // dense colour id from the histogram
  std::uint64_t w;   // pixel count
};

// Sums over colours of whole numbers. They are kept in integers: any frame's fit well below 2^53
// (at most 2^32 pixels of 3 * 255^2), so they are exact in double as well, and the order they are
// added or taken apart in changes no result.
struct Stats {
  std::uint64_t w = 0, s[3] = {0, 0, 0}, q = 0;
  void add(const Entry& e) {
    w += e.w;
    for (int a = 0; a < 3; ++a) {
      const std::uint64_t ws = e.w * e.c[a];
      s[a] += ws;
      q += ws * e.c[a];
    }
  }
  void add(const Stats& o) {
    w += o.w;
    for (int a = 0; a < 3; ++a) s[a] += o.s[a];
    q += o.q;
  }
  Stats minus(const Stats& o) const {
    Stats r;
    r.w = w - o.w;
    for (int a = 0; a < 3; ++a) r.s[a] = s[a] - o.s[a];
    r.q = q - o.q;
    return r;
  }
  double mean(int a) const { return static_cast<double>(s[a]) / static_cast<double>(w); }
  double sse() const {
    if (w == 0) return 0;
    const double s0 = static_cast<double>(s[0]), s1 = static_cast<double>(s[1]), s2 = static_cast<double>(s[2]);
    return static_cast<double>(q) - (s0 * s0 + s1 * s1 + s2 * s2) / static_cast<double>(w);
  }
};

struct Box {
  std::size_t begin, end;
  Stats stats;
  double sse;
};

Stats box_stats(const std::vector<Entry>& e, std::size_t begin, std::size_t end) {
  Stats s;
  for (std::size_t i = begin; i < end; ++i) s.add(e[i]);
  return s;
}

// Splits the box at the channel value where the summed squared error of the two halves is
// smallest. Candidates are gathered per channel value, so no sorting is needed. `scratch` is
// spare room for the partition.
std::pair<Box, Box> split_box(std::vector<Entry>& e, std::vector<Entry>& scratch, const Box& b) {
  const Stats& total = b.stats;
  double best_cost = std::numeric_limits<double>::infinity();
  int best_axis = 0;
  int best_value = 0;
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (std::size_t i = b.begin; i < b.end; ++i)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min<int>(lo[a], e[i].c[a]);
      hi[a] = std::max<int>(hi[a], e[i].c[a]);
    }
  // All three channels' bins in one pass over the box.
  std::array<Stats, 256> bins[3];
  for (int a = 0; a < 3; ++a) std::fill(bins[a].begin() + lo[a], bins[a].begin() + hi[a] + 1, Stats{});
  for (std::size_t i = b.begin; i < b.end; ++i) {
    Stats one;
    one.add(e[i]);
    for (int a = 0; a < 3; ++a) bins[a][e[i].c[a]].add(one);
  }
  for (int axis = 0; axis < 3; ++axis) {
    Stats left;
    for (int v = lo[axis]; v < hi[axis]; ++v) {
      const Stats& bin = bins[axis][static_cast<std::size_t>(v)];
      if (bin.w == 0) continue;
      left.add(bin);
      const double cost = left.sse() + total.minus(left).sse();
      if (cost < best_cost) {
        best_cost = cost;
        best_axis = axis;
        best_value = v;
      }
    }
  }
  // Stable, so the result depends only on the input order.
  scratch.clear();
  Stats left;
  std::size_t pos = b.begin;
  for (std::size_t i = b.begin; i < b.end; ++i) {
    if (e[i].c[best_axis] <= best_value) {
      left.add(e[i]);
      e[pos++] = e[i];
    } else {
      scratch.push_back(e[i]);
    }
  }
  std::copy(scratch.begin(), scratch.end(), e.begin() + static_cast<std::ptrdiff_t>(pos));
  const Stats right = total.minus(left);
  return {Box{b.begin, pos, left, left.sse()}, Box{pos, b.end, right, right.sse()}};
}

// Palette centres laid out per channel so the distance loop vectorises.
struct Centres {
  std::vector<float> r, g, b;
  std::size_t size() const { return r.size(); }
  void resize(std::size_t n) {
    r.resize(n);
    g.resize(n);
    b.resize(n);
  }
  void set(std::size_t k, double x, double y, double z) {
    r[k] = static_cast<float>(x);
    g[k] = static_cast<float>(y);
    b[k] = static_cast<float>(z);
  }
};

std::vector<std::array<std::uint8_t, 3>> reduce(std::vector<Entry> entries, std::size_t max_colours,
                                                std::vector<std::uint8_t>& id_to_index) {
  // Variance-minimising splits until there are max_colours boxes.
  const Stats all = box_stats(entries, 0, entries.size());
  std::vector<Box> boxes{Box{0, entries.size(), all, all.sse()}};
  std::vector<Entry> scratch;
  scratch.reserve(entries.size());
  while (boxes.size() < max_colours) {
    std::size_t pick = 0;
    for (std::size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].sse > boxes[pick].sse) pick = i;
    if (boxes[pick].end - boxes[pick].begin < 2 || boxes[pick].sse <= 0) break;
    auto [l, r] = split_box(entries, scratch, boxes[pick]);
    boxes[pick] = l;
    boxes.push_back(r);
  }

  // Weighted k-means refinement, seeded with the box means.
  Centres centres;
  centres.resize(boxes.size());
  // Lent for each reduction, like the colour tables: a per-thread one would stay with every one of
  // the runtime's workers that ever quantized a frame.
  static LendingPool<NearestEntry> searches;
  const auto search_lease = searches.take();
  NearestEntry& search = *search_lease;
  std::vector<std::uint32_t> assign(entries.size());
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const Stats& st = boxes[k].stats;
    centres.set(k, st.mean(0), st.mean(1), st.mean(2));
    for (std::size_t i = boxes[k].begin; i < boxes[k].end; ++i) assign[i] = static_cast<std::uint32_t>(k);
  }
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    std::vector<Stats> sums(centres.size());
    bool changed = false;
    search.assign(centres.r.data(), centres.g.data(), centres.b.data(), centres.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Colours rarely leave their centre between passes: the last one is the best first guess.
      const auto k = static_cast<std::uint32_t>(search.find(entries[i].c, assign[i]));
      if (k != assign[i]) {
        assign[i] = k;
        changed = true;
      }
      sums[k].add(entries[i]);
    }
    if (!changed) break;  // the centres are already the means of their members
    for (std::size_t k = 0; k < centres.size(); ++k)
      if (sums[k].w > 0) centres.set(k, sums[k].mean(0), sums[k].mean(1), sums[k].mean(2));
  }

  std::vector<std::array<std::uint8_t, 3>> palette(centres.size());
  Centres rounded;
  rounded.resize(centres.size());
  for (std::size_t k = 0; k < centres.size(); ++k) {
    const float ch[3] = {centres.r[k], centres.g[k], centres.b[k]};
    for (int a = 0; a < 3; ++a) palette[k][a] = static_cast<std::uint8_t>(std::clamp(std::round(ch[a]), 0.0f, 255.0f));
    rounded.set(k, palette[k][0], palette[k][1], palette[k][2]);
  }
  search.assign(rounded.r.data(), rounded.g.data(), rounded.b.data(), rounded.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    id_to_index[entries[i].id] = static_cast<std::uint8_t>(search.find(entries[i].c, assign[i]));
  return palette;
}

}  // namespace

std::size_t nearest_exhaustive(const float* r, const float* g, const float* b, std::size_t n,
                               const std::array<std::uint8_t, 3>& p) {
  const float pr = p[0], pg = p[1], pb = p[2];
  auto dist = [&](std::size_t k) {
    const float dr = r[k] - pr, dg = g[k] - pg, db = b[k] - pb;
    return dr * dr + dg * dg + db * db;
  };
  std::size_t best = 0;
  float best_dist = dist(0);
  for (std::size_t k = 1; k < n; ++k)
    if (const float d = dist(k); d < best_dist) {
      best_dist = d;
      best = k;
    }
  return best;
}

void NearestEntry::assign(const float* r, const float* g, const float* b, std::size_t n) {
  // Sort along the channel whose centres spread the widest: it prunes the most.
  const float* ch[3] = {r, g, b};
  double best_spread = -1;
  axis_ = 0;
  for (int a = 0; a < 3; ++a) {
    double sum = 0, sq = 0;
    for (std::size_t k = 0; k < n; ++k) {
      sum += ch[a][k];
      sq += static_cast<double>(ch[a][k]) * ch[a][k];
    }
    const double spread = sq - sum * sum / static_cast<double>(n);
    if (spread > best_spread) {
      best_spread = spread;
      axis_ = a;
    }
  }
  const float* axis = ch[axis_];
  rank_.resize(n);
  for (std::size_t k = 0; k < n; ++k) rank_[k] = static_cast<std::uint32_t>(k);
  std::sort(rank_.begin(), rank_.end(), [axis](std::uint32_t x, std::uint32_t y) {
    return axis[x] < axis[y] || (axis[x] == axis[y] && x < y);
  });
  // Far enough that its square overflows to infinity: never nearer than a centre, and it ends
  // every scan that reaches it.
  constexpr float kFar = 1e30f;
  const std::size_t size = kPad + n + kPad;
  for (auto& c : c_) c.assign(size, kFar);
  for (std::size_t i = 0; i < kPad; ++i) c_[axis_][i] = -kFar;
  index_.assign(size, std::numeric_limits<std::int32_t>::max());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = rank_[i];
    for (int a = 0; a < 3; ++a) c_[a][kPad + i] = ch[a][k];
    index_[kPad + i] = static_cast<std::int32_t>(k);
  }
  for (std::size_t i = 0; i < n; ++i)
    rank_[static_cast<std::size_t>(index_[kPad + i])] = static_cast<std::uint32_t>(kPad + i);
  // Colours have whole channel values, so where the scan of each value starts is known up front.
  const float* sorted = c_[axis_].data() + kPad;
  std::size_t pos = 0;
  for (std::size_t v = 0; v < start_.size(); ++v) {
    while (pos < n && sorted[pos] < static_cast<float>(v)) ++pos;
    start_[v] = static_cast<std::uint16_t>(kPad + pos);
  }
  // Each centre's squared distance to its nearest other one, found by the same outward scan.
  alone_.assign(size, 0.0f);
  const float* cr = c_[0].data();
  const float* cg = c_[1].data();
  const float* cb = c_[2].data();
  const float* ca = c_[axis_].data();
  for (std::size_t i = kPad; i < kPad + n; ++i) {
    auto dist = [&](std::size_t j) {
      const float dr = cr[j] - cr[i], dg = cg[j] - cg[i], db = cb[j] - cb[i];
      return dr * dr + dg * dg + db * db;
    };
    // Bounded by the real centres, not the padding: until a first distance is known, nothing is
    // far enough to stop the scan. A lone centre stays alone everywhere.
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t j = i + 1; j < kPad + n; ++j) {
      const float da = ca[j] - ca[i];
      if (da * da > best) break;
      best = std::min(best, dist(j));
    }
    for (std::size_t j = i; j-- > kPad;) {
      const float da = ca[j] - ca[i];
      if (da * da > best) break;
      best = std::min(best, dist(j));
    }
    // A colour closer to a centre than half the way to its nearest other one has that centre as
    // its only nearest (triangle inequality). Taken a little short of a quarter of the squared
    // distance, the float rounding of the distances (some 1e-7 relative) cannot upset this
    // either, so the centre is the strict float minimum too and no tie can be missed. Zero for a
    // centre with a twin.
    alone_[i] = best * 0.2495f;
  }
}

// A centre's distance is at least its sorting channel's square (each float step rounds a sum of
// non-negative terms up from its first term), and that square only grows away from the colour:
// once it exceeds the best, no centre further out can be nearer or equal. Both scans below use
// the same float steps as nearest_exhaustive, so equal distances compare equal in all three.

std::size_t NearestEntry::find_plain(const std::array<std::uint8_t, 3>& p, std::size_t hint) const {
  const float pc[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  const float* r = c_[0].data();
  const float* g = c_[1].data();
  const float* b = c_[2].data();
  auto dist = [&](std::size_t i) {
    const float dr = r[i] - pc[0], dg = g[i] - pc[1], db = b[i] - pc[2];
    return dr * dr + dg * dg + db * db;
  };
  float best = dist(rank_[hint]);
  if (best < alone_[rank_[hint]]) return hint;
  auto best_index = static_cast<std::int32_t>(hint);
  auto consider = [&](std::size_t i) {
    const float d = dist(i);
    if (d < best || (d == best && index_[i] < best_index)) {
      best = d;
      best_index = index_[i];
    }
  };
  const float* axis = c_[axis_].data();
  const float pa = pc[axis_];
  const std::size_t start = start_[p[static_cast<std::size_t>(axis_)]];
  // The padding ends both scans.
  for (std::size_t i = start;; ++i) {
    const float da = axis[i] - pa;
    if (da * da > best) break;
    consider(i);
  }
  for (std::size_t i = start - 1;; --i) {
    const float da = axis[i] - pa;
    if (da * da > best) break;
    consider(i);
  }
  return static_cast<std::size_t>(best_index);
}

#if defined(__SSE2__)
std::size_t NearestEntry::find(const std::array<std::uint8_t, 3>& p, std::size_t hint) const {
  const float pc[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  const float* r = c_[0].data();
  const float* g = c_[1].data();
  const float* b = c_[2].data();
  const float* axis = c_[axis_].data();
  const float pa = pc[axis_];
  float best;
  {
    const std::size_t h = rank_[hint];
    const float dr = r[h] - pc[0], dg = g[h] - pc[1], db = b[h] - pc[2];
    best = dr * dr + dg * dg + db * db;
    if (best < alone_[h]) return hint;
  }
  // Per lane, the nearest centre seen and its index; a centre replaces it when nearer, or as
  // near with a lower index.
  __m128 best_d = _mm_set1_ps(best);
  __m128i best_i = _mm_set1_epi32(static_cast<int>(hint));
  const __m128 vr = _mm_set1_ps(pc[0]), vg = _mm_set1_ps(pc[1]), vb = _mm_set1_ps(pc[2]);
  auto look_at = [&](std::size_t i) {
    const __m128 dr = _mm_sub_ps(_mm_loadu_ps(r + i), vr);
    const __m128 dg = _mm_sub_ps(_mm_loadu_ps(g + i), vg);
    const __m128 db = _mm_sub_ps(_mm_loadu_ps(b + i), vb);
    const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
    const __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index_.data() + i));
    const __m128 lower = _mm_castsi128_ps(_mm_cmplt_epi32(idx, best_i));
    const __m128 take = _mm_or_ps(_mm_cmplt_ps(d, best_d), _mm_and_ps(_mm_cmpeq_ps(d, best_d), lower));
    best_d = _mm_or_ps(_mm_and_ps(take, d), _mm_andnot_ps(take, best_d));
    const __m128i take_i = _mm_castps_si128(take);
    best_i = _mm_or_si128(_mm_and_si128(take_i, idx), _mm_andnot_si128(take_i, best_i));
    __m128 m = _mm_min_ps(best_d, _mm_shuffle_ps(best_d, best_d, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    best = _mm_cvtss_f32(m);
  };
  // Four centres at a time outward; a block is looked at whenever its centre nearest the colour
  // along the sorting channel may still be nearer, and its others cannot do harm. The padding
  // ends both scans before they leave the arrays.
  const std::size_t start = start_[p[static_cast<std::size_t>(axis_)]];
  for (std::size_t i = start;; i += 4) {
    const float da = axis[i] - pa;
    if (da * da > best) break;
    look_at(i);
  }
  for (std::size_t i = start;; i -= 4) {
    const float da = axis[i - 1] - pa;
    if (da * da > best) break;
    look_at(i - 4);
  }
  alignas(16) float d[4];
  alignas(16) std::int32_t idx[4];
  _mm_store_ps(d, best_d);
  _mm_store_si128(reinterpret_cast<__m128i*>(idx), best_i);
  int pick = 0;
  for (int l = 1; l < 4; ++l)
    if (d[l] < d[pick] || (d[l] == d[pick] && idx[l] < idx[pick])) pick = l;
  return static_cast<std::size_t>(idx[pick]);
}
#else
std::size_t NearestEntry::find(const std::array<std::uint8_t, 3>& p, std::size_t hint) const {
  return find_plain(p, hint);
}
#endif

ColourHistogram& histogram_into(const base::RgbaFrame& frame, ColourHistogram& out) {
  // Each call borrows a table of its own (frames are quantized on many threads at once); it is
  // left empty however this call ends, so a failed call cannot leak colours into the next one.
  // Lent rather than kept per thread: a table grows to a busy frame's colours and never shrinks,
  // and the runtime's workers, as many as the processors, live as long as the process.
  static LendingPool<ColourTable> tables;
  const auto lease = tables.take();
  ColourTable& table = *lease;
  struct ResetTable {
    ColourTable& t;
    ~ResetTable() { t.reset(); }
  } reset_table{table};
  out.colours.clear();
  out.counts.clear();
  out.runs.clear();
  const std::size_t n = static_cast<std::size_t>(frame.width) * frame.height;
  if (n == 0) return out;

  // Runs of identical pixels: one table lookup per run, not per pixel.
  const std::uint8_t* px = frame.pixels.data();
  auto word_at = [px](std::size_t i) {
    std::uint32_t w;
    std::memcpy(&w, px + i * 4, 4);
    return w;
  };
  auto key_of = [px](std::size_t i) {
    const std::uint8_t* p = px + i * 4;
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (1u << 24));
  };
  auto run_end = [&](std::size_t i) {
    const std::uint32_t w = word_at(i);
    std::size_t j = i + 1;
#if defined(__SSE2__)
    // Flat areas make long runs: compare four pixels at a time.
    const __m128i want = _mm_set1_epi32(static_cast<int>(w));
    while (j + 4 <= n) {
      const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + j * 4));
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi32(got, want));
      if (mask != 0xFFFF) {
        j += static_cast<std::size_t>(__builtin_ctz(~mask & 0xFFFF)) / 4;
        return j;
      }
      j += 4;
    }
#endif
    while (j < n && word_at(j) == w) ++j;
    return j;
  };
  for (std::size_t i = 0; i < n;) {
    const std::size_t j = run_end(i);
    bool inserted = false;
    const std::uint32_t id = table.lookup(key_of(i), static_cast<std::uint32_t>(out.colours.size()), inserted);
    if (inserted) {
      out.colours.push_back(key_of(i));
      out.counts.push_back(0);
    }
    out.counts[id] += j - i;
    out.runs.push_back(ColourHistogram::Run{static_cast<std::uint32_t>(j - i), id});
    i = j;
  }
  return out;
}

ColourHistogram& marked_histogram_into(const base::RgbaFrame& frame, const ColourHistogram& whole,
                                       const std::uint8_t* marked, ColourHistogram& out,
                                       std::vector<std::uint32_t>* marked_of_whole) {
  out.colours.clear();
  out.counts.clear();
  out.runs.clear();
  // Lent like the colour tables: a busy frame's worth of ids.
  static LendingPool<std::vector<std::uint32_t>> maps;
  const auto lease = maps.take();
  std::vector<std::uint32_t>& id_of = *lease;  // id in `whole` -> id here
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  id_of.assign(whole.colours.size(), kNone);
  const std::uint8_t* px = frame.pixels.data();
  // As in histogram_into, a run is of equal pixels, alpha included; within one of `whole`'s runs all
  // are equal, but a run here may go on across the unmarked pixels and other runs between.
  bool open = false;
  std::uint32_t last = 0;
  std::size_t i = 0;
  for (const auto& run : whole.runs) {
    const std::size_t end = i + run.length;
    for (; i < end; ++i) {
      if (!marked[i]) continue;
      std::uint32_t word;
      std::memcpy(&word, px + i * 4, 4);
      if (open && word == last) {
        ++out.runs.back().length;
        ++out.counts[out.runs.back().id];
        continue;
      }
      std::uint32_t& id = id_of[run.id];
      if (id == kNone) {
        id = static_cast<std::uint32_t>(out.colours.size());
        out.colours.push_back(whole.colours[run.id]);
        out.counts.push_back(0);
      }
      ++out.counts[id];
      out.runs.push_back(ColourHistogram::Run{1, id});
      open = true;
      last = word;
    }
  }
  if (marked_of_whole) {
    marked_of_whole->resize(whole.colours.size());
    for (std::size_t w = 0; w < whole.colours.size(); ++w)
      (*marked_of_whole)[w] = id_of[w] == kNone ? 0 : static_cast<std::uint32_t>(out.counts[id_of[w]]);
  }
  return out;
}

PaletteMapping build_palette(const ColourHistogram& histogram, std::size_t max_colours) {
  max_colours = std::clamp<std::size_t>(max_colours, 1, kMaxColours);
  PaletteMapping out;
  const auto& colours = histogram.colours;
  if (colours.empty()) {
    out.palette.push_back({0, 0, 0});
    return out;
  }
  out.id_to_index.resize(colours.size());
  auto unpack = [](std::uint32_t key) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8),
                                       static_cast<std::uint8_t>(key >> 16)};
  };
  if (colours.size() <= max_colours) {
    // Few enough colours: the palette is the colours themselves, losslessly.
    out.palette.reserve(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) {
      out.palette.push_back(unpack(colours[i]));
      out.id_to_index[i] = static_cast<std::uint8_t>(i);
    }
  } else {
    std::vector<Entry> entries(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i)
      entries[i] = Entry{unpack(colours[i]), static_cast<std::uint32_t>(i), histogram.counts[i]};
    out.palette = reduce(std::move(entries), max_colours, out.id_to_index);
  }
  return out;
}

void remap(const ColourHistogram& histogram, const PaletteMapping& mapping, std::vector<std::uint8_t>& indices) {
  std::size_t n = 0;
  for (const auto& run : histogram.runs) n += run.length;
  indices.resize(n);
  std::uint8_t* dst = indices.data();
  std::uint8_t* const end = dst + n;
  for (const auto& run : histogram.runs) {
    const std::uint8_t index = mapping.id_to_index[run.id];
    if (run.length <= 8 && end - dst >= 8) {
      // Busy frames are mostly short runs: one eight-byte store, whose excess the next runs
      // overwrite, instead of a call.
      const std::uint64_t eight = 0x0101010101010101ull * index;
      std::memcpy(dst, &eight, 8);
    } else {
      std::memset(dst, index, run.length);
    }
    dst += run.length;
  }
}

IndexedImage quantize(const base::RgbaFrame& frame) { return quantize(frame, kMaxColours); }

IndexedImage quantize(const base::RgbaFrame& frame, std::size_t max_colours) {
  // Lent for the same reason as the colour tables.
  static LendingPool<ColourHistogram> histograms;
  const auto lease = histograms.take();
  ColourHistogram& histogram = *lease;
  histogram_into(frame, histogram);
  IndexedImage out;
  out.width = frame.width;
  out.height = frame.height;
  PaletteMapping mapping = build_palette(histogram, max_colours);
  remap(histogram, mapping, out.indices);
  out.palette = std::move(mapping.palette);
  // A frame with no pixels still has its indices sized to the frame (none).
  out.indices.resize(static_cast<std::size_t>(frame.width) * frame.height);
  return out;
}
}  // namespace velmora::encode
