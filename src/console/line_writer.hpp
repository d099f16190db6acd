#pragma once
// The one way console text leaves the process: whole pieces written to standard output or
// standard error and flushed at once, so that lines of the two streams and of a reader on the
// other end of a pipe interleave as they were written.
#include <cstdio>
#include <string_view>

namespace velmora::console {

enum class Stream { Out, Err };

// The C stream behind a console stream.
std::FILE* handle(Stream stream);

// Writes the text as it is and flushes.
void write_text(std::FILE* stream, std::string_view text);
void write_text(Stream stream, std::string_view text);

// Writes the text plus one line feed and flushes.
void write_line(std::FILE* stream, std::string_view text);
void write_line(Stream stream, std::string_view text);

}  // namespace velmora::console
