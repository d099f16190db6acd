#pragma once
// Positioning a C stream with 64-bit offsets on every system (plain fseek takes a long, which
// is 32 bits wide on some of them), and cutting its file short.
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace velmora::platform {

// Moves the stream to `offset` from `whence` (SEEK_SET, SEEK_CUR or SEEK_END) and returns the
// new position, or -1 with errno set (ESPIPE for a pipe or terminal).
std::int64_t seek_stream(std::FILE* stream, std::int64_t offset, int whence);

// Flushes the stream and cuts its file to `size` bytes, leaving the stream at the new end;
// false with errno set on failure.
bool truncate_stream(std::FILE* stream, std::uint64_t size);

// A handle of its own on the file a stream writes (opened for reading too), for reading back
// what the stream has flushed, from another thread, while it goes on writing and after it is
// closed, put in place or removed. The stream's own position is left alone.
class StreamReadBack {
 public:
  // Empty (valid() false, errno set) when the file cannot be opened again.
  explicit StreamReadBack(std::FILE* stream);
  ~StreamReadBack();
  StreamReadBack(const StreamReadBack&) = delete;
  StreamReadBack& operator=(const StreamReadBack&) = delete;
  bool valid() const;
  // Up to `size` bytes from `offset`: the count read (fewer only at the end of the file), or
  // -1 with errno set.
  std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size);

 private:
  std::intptr_t native_ = -1;  // a descriptor, or a Windows handle
};

}  // namespace velmora::platform
