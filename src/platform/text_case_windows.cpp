#include "platform/text_case.hpp"

#include <vector>

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

constexpr wchar_t kCapitalDottedI = 0x0130;
constexpr wchar_t kCombiningDotAbove = 0x0307;
constexpr wchar_t kCapitalSigma = 0x03A3;
constexpr wchar_t kSmallSigma = 0x03C3;
constexpr wchar_t kFinalSigma = 0x03C2;

// A UTF-16 unit's character type (CT_CTYPE1 or CT_CTYPE3 bits); surrogates count as neither.
WORD char_type(DWORD type, wchar_t c) {
  WORD bits = 0;
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  ::GetStringTypeW(type, &c, 1, &bits);
  return bits;
}

bool is_cased(wchar_t c) { return (char_type(CT_CTYPE1, c) & (C1_UPPER | C1_LOWER)) != 0; }

// Unicode's case-ignorable characters as far as they occur around words: combining marks,
// modifier letters and symbols, the soft hyphen and the word-inner punctuation.
bool is_case_ignorable(wchar_t c) {
  switch (c) {
    case L'\'': case L'.': case L':': case L'^': case L'`': case 0x00AD: case 0x00B7:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default: break;
  }
  if (c >= 0x02B0 && c <= 0x036F) return true;  // modifier letters and combining diacritics
  return (char_type(CT_CTYPE3, c) & (C3_NONSPACING | C3_DIACRITIC)) != 0;
}

// Unicode's Final_Sigma condition for the capital sigma at `at`: a cased letter before it and
// none after it, looking past case-ignorable characters on either side.
bool is_final_sigma(const std::wstring& text, std::size_t at) {
  bool before = false;
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(text[i])) continue;
    before = is_cased(text[i]);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (is_case_ignorable(text[i])) continue;
    return !is_cased(text[i]);
  }
  return true;
}

}  // namespace

std::optional<std::string> lowercase_text(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);

  // The linguistic mapping is the one that knows all of Unicode (the plain one leaves U+212A
  // alone), but it maps U+0130 to a plain "i" and every sigma to the medial form: those two get
  // Unicode's default rules by hand, the dotted I before the mapping, the sigma after it.
  std::wstring prepared;
  prepared.reserve(text.size() + 4);
  std::vector<bool> final_sigma;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kCapitalDottedI) {
      prepared += L'i';
      prepared += kCombiningDotAbove;
      final_sigma.push_back(false);
      final_sigma.push_back(false);
      continue;
    }
    prepared += text[i];
    final_sigma.push_back(text[i] == kCapitalSigma && is_final_sigma(text, i));
  }
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, prepared.data(), static_cast<int>(prepared.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring lowered(static_cast<std::size_t>(size), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, prepared.data(), static_cast<int>(prepared.size()),
                      lowered.data(), size, nullptr, nullptr, 0) <= 0)
    return std::nullopt;
  // Lower-casing maps each UTF-16 unit to one unit, so positions still line up.
  if (lowered.size() == prepared.size())
    for (std::size_t i = 0; i < lowered.size(); ++i)
      if (final_sigma[i] && lowered[i] == kSmallSigma) lowered[i] = kFinalSigma;
  return windows::narrow(lowered);
}

}  // namespace velmora::platform
