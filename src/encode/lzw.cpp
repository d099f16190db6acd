#include "encode/lzw.hpp"

#include <algorithm>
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
// An entry packs the 20-bit key above the 12-bit code. All ones would be prefix 4095, which is never assigned.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

inline std::uint32_t slot_for(std::uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }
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
    : entries_(std::make_unique<std::uint32_t[]>(kHashSlots)),
      slot_of_(std::make_unique<std::uint16_t[]>(std::size_t{1} << kMaxCodeWidth)) {
  std::fill_n(entries_.get(), kHashSlots, kEmpty);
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

  SubBlockWriter w(out, min_code_size);
  unsigned width = first_width;
  std::uint32_t width_limit = 1u << width;  // the width grows once `next` passes this

  w.put(clear, width);
  if (!indices.empty()) {
    const std::uint8_t* p = indices.data();
    const std::uint8_t* const end = p + indices.size();
    std::uint32_t cur = *p++ & mask;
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
      w.put(cur, width);
      if (next <= kLastAssignedCode) {
        table[slot] = (key << 12) | next;
        slot_of[next] = static_cast<std::uint16_t>(slot);
        if (++next > width_limit) {
          ++width;
          width_limit <<= 1;
        }
      } else {
        w.put(clear, width);
        reset();
        next = eoi + 1;
        width = first_width;
        width_limit = 1u << width;
      }
      cur = px;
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
