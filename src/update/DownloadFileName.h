#pragma once
// The name a download is saved under. The server suggests it (Content-Disposition, or the
// last segment of the URL), and the server is not trusted: only the last path component of
// the suggestion is taken, and a name that could escape the download folder, hide itself or
// confuse the file system is refused.

#include <optional>
#include <string>
#include <string_view>

namespace pivra::update {

inline constexpr size_t kMaxFileNameBytes = 255;

// The text after the last '/', or the whole text without one.
std::string_view lastPathComponent(std::string_view name);
// `name` reduced to its last path component, when that is usable as a file name: not empty,
// not "." or "..", not starting with '.', without '/' or '\', without control characters
// (below U+0020, and DEL), at most 255 bytes. Otherwise nothing.
std::optional<std::string> acceptableFileName(std::string_view name);
// The "filename*" (RFC 5987, UTF-8) or else the "filename" parameter of a Content-Disposition
// value, unquoted and decoded; nothing when it has neither.
std::optional<std::string> contentDispositionFileName(std::string_view header);
// The last segment of the URL's path, percent-decoded (query and fragment dropped).
std::string urlLastSegment(std::string_view url);
// The download's name: the Content-Disposition name when acceptable, else the URL's last
// segment when acceptable, else nothing (the download is then refused).
std::optional<std::string> downloadFileName(std::string_view contentDisposition, std::string_view url);

}  // namespace pivra::update
