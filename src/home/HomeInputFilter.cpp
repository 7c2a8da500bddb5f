#include "home/HomeInputFilter.h"

#include <algorithm>

#include "platform/text/text.h"
#include "protocol/StringUtils.h"

namespace pivra::home {

namespace {

constexpr std::string_view kIdeographicFullStop = "\xE3\x80\x82";  // U+3002

std::string filterUnlessAddress(std::string_view text) {
  if (StringUtils::isDigitalAndPoint(text)) return std::string(text);
  return keepInputCharacters(text);
}

// Both filters keep or drop each character on its own, so the part typed before the caret
// filters to the part of the result before the new caret.
size_t caretAfter(std::string (*filter)(std::string_view), std::string_view typed, size_t caret) {
  const size_t before = text::utf16Length(filter(text::utf16Prefix(typed, caret)));
  return std::min(before, text::utf16Length(filter(typed)));
}

}  // namespace

std::string keepInputCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, kIdeographicFullStop.size()) == kIdeographicFullStop) {
      out.push_back('.');
      i += kIdeographicFullStop.size();
      continue;
    }
    const char c = text[i];
    // Bytes of multi-byte characters are never ASCII, so they all fall out here.
    if (kInputCharacters.find(c) != std::string_view::npos) {
      out.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    ++i;
  }
  return out;
}

std::string filterMainFieldText(std::string_view text) {
  std::string cut = text::utf16Length(text) > kMainFieldLimit ? text::utf16Prefix(text, kMainFieldLimit)
                                                               : std::string(text);
  return filterUnlessAddress(cut);
}

std::string filterCodeFieldText(std::string_view text) {
  std::string filtered = filterUnlessAddress(text);
  if (text::utf16Length(filtered) > kCodeFieldLimit) filtered = text::utf16Prefix(filtered, kCodeFieldLimit);
  return filtered;
}

size_t mainFieldCaret(std::string_view typed, size_t caret) { return caretAfter(filterMainFieldText, typed, caret); }
size_t codeFieldCaret(std::string_view typed, size_t caret) { return caretAfter(filterCodeFieldText, typed, caret); }

}  // namespace pivra::home
