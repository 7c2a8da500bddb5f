/*
 * Text helpers for HTTP: header lookup, error names, percent coding, query building and scheme
 * detection. They share no state and work on their arguments alone. urlWithQuery() relies on
 * percentEncode() so that a "&", "=" or "#" inside a key or value cannot be taken for URL syntax.
 */
#include "platform/http/http.h"

#include <cctype>

namespace pivra::http {

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    // With duplicate headers the first one wins; an absent header and an empty value look the same
    // to the caller.
    if (same) return v;
  }
  return {};
}

std::string_view errorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::BadRequest: return "bad request";
    case ErrorCode::Timeout: return "time-out";
    case ErrorCode::Transport: return "transport";
    case ErrorCode::Tls: return "TLS";
    case ErrorCode::HttpStatus: return "HTTP status";
    case ErrorCode::TooLarge: return "too large";
    case ErrorCode::File: return "file";
    case ErrorCode::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that those above 0x7F give a valid index into the hex digits;
  // "/" (0x2F) becomes "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the "%". "%41" gives 4 * 16 + 1 = 65, "A"; a cut-off "%4" or a
    // bad "%zz" is copied unchanged, and so is "+".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = value(text[i + 1]), lo = value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string urlWithQuery(const std::string& url, const Parameters& parameters) {
  if (parameters.empty()) return url;
  std::string out = url;
  // A fragment stays at the end.
  std::string fragment;
  if (auto hash = out.find('#'); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.erase(hash);
  }
  // Tested after the fragment is cut, so a "?" inside it does not count. Adding b=2 to
  // "/p?a=1#top" gives "/p?a=1&b=2#top".
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : parameters) {
    out.push_back(sep);
    out += percentEncode(k);
    out.push_back('=');
    out += percentEncode(v);
    sep = '&';
  }
  return out + fragment;
}

std::string urlScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Digits and "+", "-", "." are allowed only after a leading letter. "/a:b" gives empty, but
    // "localhost:80" gives "localhost", since any first colon ends the scheme.
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

}  // namespace pivra::http
