/*
 * Chooses the name of a download from what the server sent, trying the Content-Disposition value
 * before the URL. Either text is first cut out and percent-decoded where needed, and then
 * acceptableFileName() judges it. Judging comes last so that an encoded slash or control byte is
 * seen in its decoded form.
 */
#include "update/DownloadFileName.h"

#include <cctype>
#include <vector>

#include "platform/http/http.h"

namespace pivra::update {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The parameters after the disposition type, split at ';' outside quotes.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = header.find(';');
  // At the top of each round i stands on a ';' or is npos. For `attachment; filename="a;b.txt"`
  // the one pair is filename and a;b.txt.
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    size_t eq = i;
    while (eq < header.size() && header[eq] != '=' && header[eq] != ';') ++eq;
    std::string name(trimSpace(header.substr(i, eq - i)));
    // A piece without '=' gives no pair; the scan goes on at the next ';'.
    if (eq >= header.size() || header[eq] == ';') {
      i = eq < header.size() ? eq : std::string_view::npos;
      continue;
    }
    size_t v = eq + 1;
    while (v < header.size() && (header[v] == ' ' || header[v] == '\t')) ++v;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        // The character after a backslash is taken as it is, so \" does not close the value.
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value.push_back(header[v]);
        ++v;
      }
      if (v < header.size()) ++v;  // closing quote
      // Text between the closing quote and the next ';' is dropped. Without a closing quote the
      // value runs to the end of the header.
      i = header.find(';', v);
    } else {
      size_t end = header.find(';', v);
      value = std::string(trimSpace(header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::string_view lastPathComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<std::string> acceptableFileName(std::string_view name) {
  // A path is reduced, not refused: "../x/setup.bin" becomes "setup.bin", while "x/" leaves an
  // empty name and fails.
  const std::string_view base = lastPathComponent(name);
  if (base.empty() || base.size() > kMaxFileNameBytes) return std::nullopt;
  if (base.front() == '.') return std::nullopt;  // also "." and ".."
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return std::nullopt;
  }
  return std::string(base);
}

std::optional<std::string> contentDispositionFileName(std::string_view header) {
  std::optional<std::string> plain, extended;
  for (auto& [name, value] : parameters(header)) {
    if (equalsIgnoringCase(name, "filename*")) {
      // charset'language'percent-encoded; only UTF-8 (and its ASCII subset) is read.
      const size_t q1 = value.find('\'');
      const size_t q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      const std::string_view charset = std::string_view(value).substr(0, q1);
      if (!equalsIgnoringCase(charset, "utf-8") && !equalsIgnoringCase(charset, "us-ascii")) continue;
      // From UTF-8''my%20app.bin, q1 is 5 and q2 is 6, and the decoded rest is "my app.bin".
      extended = http::percentDecode(std::string_view(value).substr(q2 + 1));
    } else if (equalsIgnoringCase(name, "filename")) {
      plain = value;
    }
  }
  // The extended form wins wherever it stands in the header; of duplicates, the last one counts.
  return extended ? extended : plain;
}

std::string urlLastSegment(std::string_view url) {
  // The query is cut off first, since it may itself hold slashes.
  size_t end = url.find_first_of("?#");
  std::string_view s = url.substr(0, end);
  // Past "scheme://authority", so a URL without a path has no segment.
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
    const size_t pathStart = s.find('/', scheme + 3);
    s = pathStart == std::string_view::npos ? std::string_view{} : s.substr(pathStart);
  }
  // Splitting goes before decoding, so "a%2Fb" counts as one segment here and acceptableFileName()
  // then reduces "a/b" to "b".
  return http::percentDecode(lastPathComponent(s));
}

std::optional<std::string> downloadFileName(std::string_view contentDisposition, std::string_view url) {
  if (auto suggested = contentDispositionFileName(contentDisposition)) {
    // A refused header name does not end the search; the URL still gets its turn.
    if (auto name = acceptableFileName(*suggested)) return name;
  }
  return acceptableFileName(urlLastSegment(url));
}

}  // namespace pivra::update
