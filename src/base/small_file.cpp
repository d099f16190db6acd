#include "base/small_file.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace velmora::base {

Outcome<SmallFile> read_small_file(const std::string& path, std::size_t limit) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return unexpected(std::make_error_code(std::errc::is_a_directory).message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::error_code(errno, std::generic_category()).message());
  SmallFile file;
  char chunk[64 * 1024];
  while (file.text.size() <= limit && in.read(chunk, sizeof chunk).gcount() > 0) {
    file.text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return unexpected(std::string("read error"));
  file.too_long = file.text.size() > limit;
  return file;
}

}  // namespace velmora::base
