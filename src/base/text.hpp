#pragma once
// UTF-8 helpers shared by the front ends: validation, lossy decoding, Unicode white space.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The text with every control character (C0, DEL and the C1 range U+0080 to U+009F) escaped:
// tab, CR and LF as \t, \r, \n, the others as \u{hex} in lower case. Quotes and backslashes are
// kept, so paths and addresses read as they are; other characters and bytes that are not valid
// UTF-8 are kept as well. The result never holds a line break or a terminal control sequence.
std::string escape_control_characters(std::string_view text);

// The text in double quotes with quotes and backslashes escaped and control characters as in
// `escape_control_characters`; non-ASCII text is kept as it is.
std::string debug_quoted(std::string_view text);

// Natural order of names, as a person sorts numbered files: runs of ASCII digits compare as
// the numbers they write ("f2" < "f10", "f007" = "f7"), everything else byte by byte; names
// that this leaves equal ("f007" and "f7") are ordered by their bytes, so that the order is
// total. Negative for a before b, zero only for equal texts, positive for a after b.
int natural_compare(std::string_view a, std::string_view b);

}  // namespace velmora::base
