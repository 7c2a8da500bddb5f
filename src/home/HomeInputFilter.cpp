#include "home/HomeInputFilter.h"

#include "platform/text/text.h"
#include "protocol/StringUtils.h"

namespace pivra::home {

namespace {

constexpr std::string_view kIdeographicFullStop = "\xE3\x80\x82";  // U+3002

std::string filterUnlessAddress(std::string_view text) {
  if (StringUtils::isDigitalAndPoint(text)) return std::string(text);
  return keepInputCharacters(text);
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

}  // namespace pivra::home
