# Turns a text file into a C++ translation unit that defines it as a constant.
# Bytes are emitted as a hex array so that no character in the source can break the literal.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}"
"// Generated from ${INPUT}; edit that file instead.
#include <string_view>
#include \"ui/dashboard_page.hpp\"
namespace velmora::ui {
namespace {
constexpr char kPage[] = {${bytes} '\\0'};
}
std::string_view dashboard_page() { return std::string_view(kPage, ${byte_count}); }
}
")
