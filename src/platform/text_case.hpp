#pragma once
// Unicode case mapping by the system, where the program links no Unicode library of its own
// (Windows: LCMapStringEx).
#ifdef _WIN32
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Full lower-casing of UTF-8 text independent of any language's rules, as Unicode's default
// mapping gives it (the same results as ICU's root locale): U+0130 becomes "i" and a combining
// dot above, a final capital sigma becomes U+03C2, U+212A KELVIN SIGN becomes "k". Nothing
// when the text is not UTF-8 or the system refuses it.
std::optional<std::string> lowercase_text(std::string_view utf8);

}  // namespace velmora::platform
#endif
