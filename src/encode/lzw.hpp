#pragma once
// LZW coding of GIF image data. The coder writes exactly what follows an image descriptor (and its local
// colour table) in a GIF file: the LZW minimum code size byte, the coded data in sub-blocks of at most 255
// bytes, and the zero-length block terminator.
//
// Its code stream is the one giflib's EGifPutLine writes for a whole image in one call, byte for byte: a
// clear code first, codes widened as soon as the next free code needs another bit, a clear code instead of a
// new entry once code 4094 has been assigned (4095 is never used), then the last code and end-of-information
// (one bit wider when the last code left the table exactly full for the current width).
//
// An LzwEncoder owns its tables (a 40 KiB hash plus 2 MiB of run codes, of which a frame touches only what
// its runs reach) and keeps no other state between calls, so one encoder per thread encodes frames in
// parallel without locking; reusing the encoder and the output vector across frames keeps the per-frame path
// free of allocations. The coder reads no global state.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora::encode {

inline constexpr int kLzwMinCodeSize = 2;
inline constexpr int kLzwMaxCodeSize = 8;

class LzwEncoder {
 public:
  LzwEncoder();
  ~LzwEncoder();
  LzwEncoder(LzwEncoder&&) noexcept;
  LzwEncoder& operator=(LzwEncoder&&) noexcept;
  LzwEncoder(const LzwEncoder&) = delete;
  LzwEncoder& operator=(const LzwEncoder&) = delete;

  // Appends the image data for `indices` (one palette index per pixel, row by row) to `out`.
  // min_code_size must lie in 2..8 (std::invalid_argument otherwise); an index's bits above min_code_size
  // are ignored. An empty span still yields a valid, empty stream (clear code, end-of-information).
  void append_image_data(std::span<const std::uint8_t> indices, int min_code_size,
                         std::vector<std::uint8_t>& out);

 private:
  // Hash of (prefix code, index) -> code; slot_of_[code] remembers where each assigned code sits, so a
  // table reset touches only the slots that were filled.
  std::unique_ptr<std::uint32_t[]> entries_;
  std::unique_ptr<std::uint16_t[]> slot_of_;
  // Codes of the strings that repeat one index: screen content is mostly long runs, and following them
  // through this table instead of the hash is what makes the coder fast.
  std::unique_ptr<std::uint16_t[]> run_code_;
};

// Smallest LZW minimum code size for a palette of `colours` entries (GIF allows no less than 2).
int lzw_min_code_size_for(std::size_t colours);

}  // namespace velmora::encode
