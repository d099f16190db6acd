#pragma once
// Positioning a C stream with 64-bit offsets on every system (plain fseek takes a long, which
// is 32 bits wide on some of them).
#include <cstdint>
#include <cstdio>

namespace velmora::platform {

// Moves the stream to `offset` from `whence` (SEEK_SET, SEEK_CUR or SEEK_END) and returns the
// new position, or -1 with errno set (ESPIPE for a pipe or terminal).
std::int64_t seek_stream(std::FILE* stream, std::int64_t offset, int whence);

}  // namespace velmora::platform
