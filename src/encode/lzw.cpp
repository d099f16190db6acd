#include "encode/lzw.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora::encode {
namespace {

constexpr unsigned kMaxCodeWidth = 12;
// giflib emits a clear code instead of assigning the last 12-bit code, so 4094 is the highest code in use.
// Decoders accept either choice; matching it keeps our bytes identical to giflib's.
constexpr unsigned kLastAssignedCode = 4094;
// Open-addressed hash of (prefix code << 8 | index) -> code, at most half full. Small enough to stay in the
// first-level cache: a direct prefix x index table is 2 MiB, and since consecutive pixels walk from code to
// code all over it, nearly every pixel of a long string missed the cache.
constexpr unsigned kHashBits = 13;
constexpr std::uint32_t kHashSlots = 1u << kHashBits;
constexpr std::uint32_t kHashMask = kHashSlots - 1;
// An entry packs the 20-bit key above the 12-bit code. All ones would be prefix 4095, which is never
// assigned.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// Runs of one index are not hashed (see below); their codes note this spare slot instead.
constexpr std::uint32_t kRunSlot = kHashSlots;

inline std::uint32_t slot_for(std::uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }

// run_code_[run_slot(c, n)] = code of index c repeated n times.
constexpr std::size_t kMaxRun = std::size_t{1} << kMaxCodeWidth;
inline std::size_t run_slot(std::uint32_t c, std::uint32_t n) { return c * kMaxRun + n; }

// Number of indices from p on that equal c (after masking), eight at a time.
std::size_t run_length(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t c, std::uint32_t mask) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t pattern = kOnes * c;
  const std::uint64_t bits = kOnes * mask;
  const std::uint8_t* q = p;
  for (; end - q >= 8; q += 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    const std::uint64_t diff = (word ^ pattern) & bits;
    if (diff != 0) {
      const int first =
          std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(first / 8);
    }
  }
  while (q != end && (*q & mask) == c) ++q;
  return static_cast<std::size_t>(q - p);
}

constexpr std::size_t kSubBlockMax = 255;
constexpr std::size_t kGrowStep = std::size_t{1} << 16;

// Packs codes LSB-first into GIF sub-blocks written straight into the caller's vector. The vector is grown
// ahead in steps (never per byte) and cut to the written length at the end.
class SubBlockWriter {
 public:
  SubBlockWriter(std::vector<std::uint8_t>& out, int min_code_size) : out_(out) {
    const std::size_t base = out_.size();
    out_.resize(base + kGrowStep);
    data_ = out_.data();
    cap_ = out_.size();
    data_[base] = static_cast<std::uint8_t>(min_code_size);
    len_pos_ = base + 1;
    pos_ = base + 2;
  }

  void put(std::uint32_t code, unsigned width) {
    // A code of at most 12 bits over at most 7 pending bits completes two bytes, plus one sub-block header.
    if (cap_ - pos_ < 4) grow();
    acc_ |= code << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      byte(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }

  void finish() {
    if (cap_ - pos_ < 4) grow();
    if (bits_ > 0) byte(static_cast<std::uint8_t>(acc_));
    if (fill_ > 0) {
      data_[len_pos_] = static_cast<std::uint8_t>(fill_);
      data_[pos_++] = 0;  // block terminator
    } else {
      data_[len_pos_] = 0;  // the open, empty sub-block becomes the terminator
      pos_ = len_pos_ + 1;
    }
    out_.resize(pos_);
  }

 private:
  void byte(std::uint8_t b) {
    data_[pos_++] = b;
    if (++fill_ == kSubBlockMax) {
      data_[len_pos_] = static_cast<std::uint8_t>(kSubBlockMax);
      len_pos_ = pos_++;
      fill_ = 0;
    }
  }

  void grow() {
    out_.resize(cap_ + std::max(kGrowStep, cap_ / 2));
    data_ = out_.data();
    cap_ = out_.size();
  }

  std::vector<std::uint8_t>& out_;
  std::uint8_t* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;      // next byte to write
  std::size_t len_pos_ = 0;  // length byte of the open sub-block
  std::size_t fill_ = 0;     // data bytes in the open sub-block
  std::uint32_t acc_ = 0;    // pending bits, LSB first (never more than 7 + 12 of them)
  unsigned bits_ = 0;
};

}  // namespace

LzwEncoder::LzwEncoder()
    : entries_(std::make_unique<std::uint32_t[]>(kHashSlots + 1)),
      slot_of_(std::make_unique<std::uint16_t[]>(std::size_t{1} << kMaxCodeWidth)),
      // Only entries up to each run's current maximum are ever read, and those are written first.
      run_code_(std::make_unique_for_overwrite<std::uint16_t[]>(run_slot(1u << kLzwMaxCodeSize, 0))) {
  std::fill_n(entries_.get(), kHashSlots + 1, kEmpty);
}
LzwEncoder::~LzwEncoder() = default;
LzwEncoder::LzwEncoder(LzwEncoder&&) noexcept = default;
LzwEncoder& LzwEncoder::operator=(LzwEncoder&&) noexcept = default;

void LzwEncoder::append_image_data(std::span<const std::uint8_t> indices, int min_code_size,
                                   std::vector<std::uint8_t>& out) {
  if (min_code_size < kLzwMinCodeSize || min_code_size > kLzwMaxCodeSize)
    throw std::invalid_argument("LZW minimum code size must be 2..8, not " + std::to_string(min_code_size));
  if (!entries_) throw std::logic_error("LzwEncoder used after being moved from");

  const unsigned k = static_cast<unsigned>(min_code_size);
  const std::uint32_t clear = 1u << k;
  const std::uint32_t eoi = clear + 1;
  const std::uint32_t mask = clear - 1;
  const unsigned first_width = k + 1;

  std::uint32_t* const table = entries_.get();
  std::uint16_t* const slot_of = slot_of_.get();
  std::uint16_t* const run_code = run_code_.get();
  std::uint32_t next = eoi + 1;  // next free code
  // Leaves the table empty for the next call even when the output vector fails to grow.
  struct Reset {
    std::uint32_t* table;
    const std::uint16_t* slot_of;
    std::uint32_t first;
    const std::uint32_t& next;
    void operator()() const {
      for (std::uint32_t c = first; c < next; ++c) table[slot_of[c]] = kEmpty;
    }
    ~Reset() { (*this)(); }
  } reset{table, slot_of, eoi + 1, next};

  // Longest run of each index that has a code; a run of length 1 is the index itself.
  std::uint16_t run_max[1u << kLzwMaxCodeSize];
  const auto reset_runs = [&] { std::fill_n(run_max, clear, std::uint16_t{1}); };
  for (std::uint32_t c = 0; c < clear; ++c) run_code[run_slot(c, 1)] = static_cast<std::uint16_t>(c);
  reset_runs();

  SubBlockWriter w(out, min_code_size);
  unsigned width = first_width;
  std::uint32_t width_limit = 1u << width;  // the width grows once `next` passes this

  // Writes `cur`, then assigns the next code to the string `cur` + one index (its entry goes to hash `slot`),
  // or, with the table full, writes a clear code and starts over. True when a code was assigned.
  const auto emit_and_extend = [&](std::uint32_t cur, std::uint32_t slot, std::uint32_t key) {
    w.put(cur, width);
    if (next <= kLastAssignedCode) {
      table[slot] = (key << 12) | next;
      slot_of[next] = static_cast<std::uint16_t>(slot);
      if (++next > width_limit) {
        ++width;
        width_limit <<= 1;
      }
      return true;
    }
    w.put(clear, width);
    reset();
    reset_runs();
    next = eoi + 1;
    width = first_width;
    width_limit = 1u << width;
    return false;
  };

  w.put(clear, width);
  if (!indices.empty()) {
    const std::uint8_t* p = indices.data();
    const std::uint8_t* const end = p + indices.size();
    std::uint32_t cur = *p++ & mask;
    for (;;) {
      // Here `cur` is a single index. A run of it ahead is coded without hash look-ups: the table is closed
      // under prefixes, so it holds exactly the runs up to run_max, and the greedy match can jump straight
      // to the longest one the run covers. Strings of one repeated index therefore only ever grow here, and
      // the hash never needs their entries.
      if (p != end && (*p & mask) == cur) {
        const std::uint32_t c = cur;
        std::size_t left = run_length(p, end, c, mask);
        std::uint32_t len = 1;  // length of the run `cur` stands for
        for (;;) {
          const std::uint32_t longest = run_max[c];
          if (left <= longest - len) {
            len += static_cast<std::uint32_t>(left);
            p += left;
            cur = run_code[run_slot(c, len)];
            break;
          }
          p += longest - len;
          left -= longest - len;
          if (emit_and_extend(run_code[run_slot(c, longest)], kRunSlot, 0)) {
            run_code[run_slot(c, longest + 1)] = static_cast<std::uint16_t>(next - 1);
            run_max[c] = static_cast<std::uint16_t>(longest + 1);
          }
          cur = c;
          len = 1;
          ++p;
          if (--left == 0) break;
        }
      }
      // Ordinary matching up to the next miss, after which `cur` is a single index again.
      for (; p != end; ++p) {
        const std::uint32_t px = *p & mask;
        const std::uint32_t key = (cur << 8) | px;
        std::uint32_t slot = slot_for(key);
        std::uint32_t e = table[slot];
        while ((e >> 12) != key && e != kEmpty) {
          slot = (slot + 1) & kHashMask;
          e = table[slot];
        }
        if (e != kEmpty) {
          cur = e & 0xFFFu;
          continue;
        }
        emit_and_extend(cur, slot, key);
        cur = px;
        break;
      }
      if (p == end) break;
      ++p;
    }
    w.put(cur, width);
    // giflib widens codes after writing one once the next free code no longer fits, so when the last
    // string code leaves the table exactly full for this width, end-of-information goes out one bit wider.
    if (next == width_limit && width < kMaxCodeWidth) ++width;
  }
  w.put(eoi, width);
  w.finish();
}

int lzw_min_code_size_for(std::size_t colours) {
  if (colours > (std::size_t{1} << kLzwMaxCodeSize))
    throw std::invalid_argument("a GIF palette holds at most 256 colours, not " + std::to_string(colours));
  int bits = kLzwMinCodeSize;
  while ((std::size_t{1} << bits) < colours) ++bits;
  return bits;
}

}  // namespace velmora::encode
