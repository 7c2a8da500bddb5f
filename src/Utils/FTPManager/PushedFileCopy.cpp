/*
 * Makes a private copy of a local file in a given folder and works out the name it gets there.
 * cleanPushName() and lastPathComponent() only handle text, and defaultPushFolder() only builds a
 * path. copyForPush() does the disk work: it checks the source, makes the folder, fills a
 * temporary file and renames it into place. Helpers that touch the disk return 0 or an errno
 * value, which copyForPush() passes on through its error pointer.
 */
#include "Utils/FTPManager/PushedFileCopy.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

namespace pivra::ftp {

namespace {

// Builds the result anew: g++ 12 at -O3 sees an overlap that cannot be in an in-place replace().
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  // Text put in is not searched again, because the search goes on in s behind the match. An empty
  // what would never move from forward, so it must not be passed.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, from)) {
    out.append(s, from, p - from).append(with);
    from = p + what.size();
  }
  s = out.append(s, from);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and s[i + k] below stays in range.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point allowed per length, so overlong forms fail: C0 AF decodes to 0x2F, below
  // the 0x80 needed for two bytes. Surrogates and values above 0x10FFFF fail too.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Returns 0 or an errno value. write() may take only a part, so the rest is offered again.
int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// mkdir -p with mode 0700 for the folders it makes.
int makeFolder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errno;
  }
  // EEXIST is also what mkdir gives for a plain file, so the end result has to prove to be a
  // folder.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::string cleanPushName(std::string_view name) {
  std::string s(name);
  for (std::string_view what : {"\"", "*", "?", ">", "<", ":", "//", "/", " "}) replaceAll(s, what, "_");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // These are valid one-byte UTF-8, so the sequence check below would let them through.
    if (c < 0x20 || c == 0x7F) {
      out.push_back('_');
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out.push_back('_');
      ++i;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/home/a/" gives "a"; "/" alone keeps its slash in the loop and gives an empty string.
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::filesystem::path defaultPushFolder() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir ? pw->pw_dir : "";
  }
  return std::filesystem::path(h) / "tmp";
}

std::optional<PushedCopy> copyForPush(const std::filesystem::path& source, const std::filesystem::path& folder,
                                      const std::string& name, int* error) {
  auto fail = [error](int e) -> std::optional<PushedCopy> {
    if (error) *error = e;
    return std::nullopt;
  };
  // The name must be a single component, or openat and renameat could reach outside the folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return fail(EINVAL);

  const int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(errno);
  struct stat st {};
  // Checked on the open descriptor, so what is checked is what is read.
  const int statError = ::fstat(src, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (statError != 0) {
    ::close(src);
    return fail(statError);
  }

  if (const int e = makeFolder(folder); e != 0) {
    ::close(src);
    return fail(e);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    const int e = errno;
    ::close(src);
    return fail(e);
  }

  std::random_device rd;
  std::mt19937_64 rng(rd());
  std::string temp;
  int out = -1;
  // Only a name already taken is worth another try; other errors end the loop at once.
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    temp = ".pivra-push-" + std::to_string(rng() % 1000000000000ull);
    out = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    // Kept before the close calls, which may change errno.
    const int e = errno;
    ::close(src);
    ::close(dir);
    return fail(e);
  }

  int e = 0;
  uint64_t copied = 0;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(src, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    if (n == 0) break;
    if ((e = writeAll(out, buffer.data(), static_cast<size_t>(n))) != 0) break;
    copied += static_cast<uint64_t>(n);
  }
  // close can report a late write error, which must stop the rename; an earlier error is kept.
  if (::close(out) != 0 && e == 0) e = errno;
  ::close(src);
  // rename replaces whatever has the name, a link included, without following it.
  if (e == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    return fail(e);
  }
  ::close(dir);

  PushedCopy c;
  c.path = folder / name;
  c.size = copied;
  // The identity dates from before the copying, while size counts the bytes really copied.
  c.source.device = st.st_dev;
  c.source.inode = st.st_ino;
  c.source.size = static_cast<uint64_t>(st.st_size);
  c.source.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return c;
}

}  // namespace pivra::ftp
