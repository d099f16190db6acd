#pragma once
// UTF-8 helpers shared by the front ends: validation, lossy decoding, Unicode white space.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::json {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The text in double quotes with quotes, backslashes, tab, CR and LF escaped and other
// control characters as \u{hex}; non-ASCII text is kept as it is.
std::string debug_quoted(std::string_view text);

}  // namespace velmora::json
