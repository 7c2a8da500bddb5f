/*
 * Compares dotted versions number by number and reads the first record of a JSON reply, turning
 * absent or mistyped input into none instead of an exception.
 */
#include "update/VersionInfo.h"

#include <vector>

#include "platform/text/text.h"

namespace pivra::update {
namespace {

// The parts are views into the argument, whose text must outlive them. "1..2" gives "1", "" and
// "2"; an empty text gives one empty part.
std::vector<std::string_view> components(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    out.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

OptionalText textOf(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  // The type is tested first, because get<std::string>() throws on a value that is not a string.
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int64_t compareVersionTo(const OptionalText& a, const OptionalText& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const auto ca = components(*a);
  const auto cb = components(*b);
  const size_t n = std::max(ca.size(), cb.size());
  // The first difference decides: "1.10" is above "1.9" because 10 exceeds 9, while "1.2" and
  // "1.2.0" compare 1, 2 and a padded 0 and come out equal.
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < ca.size() ? text::integerValue(ca[i]) : 0;
    const int64_t y = i < cb.size() ? text::integerValue(cb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::optional<VersionRecord> firstVersionRecord(const std::optional<nlohmann::json>& reply) {
  if (!reply || !reply->is_object()) return std::nullopt;
  auto list = reply->find("list");
  if (list == reply->end() || !list->is_array() || list->empty()) return std::nullopt;
  const nlohmann::json& first = (*list)[0];
  VersionRecord r;
  r.versionName = textOf(first, "versionName");
  r.downUrl = textOf(first, "downUrl");
  r.describe = textOf(first, "describe");
  if (r.describe) {
    for (char& c : *r.describe)
      if (c == '_') c = '\n';
  }
  return r;
}

}  // namespace pivra::update
