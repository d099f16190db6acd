#include "console/line_writer.hpp"

#include <string>

namespace velmora::console {

std::FILE* handle(Stream stream) { return stream == Stream::Err ? stderr : stdout; }

void write_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
void write_text(Stream stream, std::string_view text) { write_text(handle(stream), text); }

// One write of the whole line: standard error is unbuffered, and a line feed written on its own
// would let another thread's output slip in between text and line end.
void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  write_text(stream, line);
}
void write_line(Stream stream, std::string_view text) { write_line(handle(stream), text); }

}  // namespace velmora::console
