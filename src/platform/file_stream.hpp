#pragma once
// Positioning a C stream with 64-bit offsets on every system (plain fseek takes a long, which
// is 32 bits wide on some of them), and cutting its file short.
#include <cstdint>
#include <cstdio>

namespace velmora::platform {

// Moves the stream to `offset` from `whence` (SEEK_SET, SEEK_CUR or SEEK_END) and returns the
// new position, or -1 with errno set (ESPIPE for a pipe or terminal).
std::int64_t seek_stream(std::FILE* stream, std::int64_t offset, int whence);

// Flushes the stream and cuts its file to `size` bytes, leaving the stream at the new end;
// false with errno set on failure.
bool truncate_stream(std::FILE* stream, std::uint64_t size);

}  // namespace velmora::platform
