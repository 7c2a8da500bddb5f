// The rolling log file: "<process> yyyy-MM-dd--HH-mm-ss-SSS.log" (UTC creation time) in the
// log folder, one line per message: "yyyy/MM/dd HH:mm:ss:SSS" (UTC), two blanks, the text.
// A file is rolled when it is maxAge old or has reached maxFileSize; after a new file is made
// the files beyond the newest maxFiles, and the older ones beyond maxTotal bytes, are removed.
// The newest file always stays.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/log/log.h"

namespace pivra::log {
namespace {

using SysTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

constexpr size_t kStampLength = 24;  // yyyy-MM-dd--HH-mm-ss-SSS

std::tm utcTm(SysTime t, int* millis) {
  auto ms = std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) { rem += 1000; secs -= 1; }
  *millis = static_cast<int>(rem);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// `format` (one of ours) takes the year, month, day, hour, minute, second and milliseconds.
std::string utcStamp(SysTime t, const char* format) {
  int ms = 0;
  std::tm tm = utcTm(t, &ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, ms);
  return buf;
}

std::string fileStamp(SysTime t) { return utcStamp(t, "%04d-%02d-%02d--%02d-%02d-%02d-%03d"); }
std::string lineStamp(SysTime t) { return utcStamp(t, "%04d/%02d/%02d %02d:%02d:%02d:%03d"); }

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Creation time from a file name of ours, or nullopt for any other file.
std::optional<SysTime> parseName(std::string_view name, std::string_view processName) {
  const std::string_view ext = ".log";
  if (name.size() != processName.size() + 1 + kStampLength + ext.size()) return std::nullopt;
  if (name.substr(0, processName.size()) != processName || name[processName.size()] != ' ') return std::nullopt;
  if (name.substr(name.size() - ext.size()) != ext) return std::nullopt;
  const std::string_view st = name.substr(processName.size() + 1, kStampLength);
  int y, mo, d, h, mi, s, ms;
  if (!digits(st, 0, 4, &y) || st[4] != '-' || !digits(st, 5, 2, &mo) || st[7] != '-' || !digits(st, 8, 2, &d) ||
      st.substr(10, 2) != "--" || !digits(st, 12, 2, &h) || st[14] != '-' || !digits(st, 15, 2, &mi) ||
      st[17] != '-' || !digits(st, 18, 2, &s) || st[20] != '-' || !digits(st, 21, 3, &ms))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t tt = timegm(&tm);
  return std::chrono::system_clock::from_time_t(tt) + Millis(ms);
}

SysTime truncateToMillis(SysTime t) {
  return SysTime(std::chrono::duration_cast<Millis>(t.time_since_epoch()));
}

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RollingFileSink(std::filesystem::path folder, std::string processName, RollingRule rule, WallClock clock)
      : folder_(std::move(folder)), name_(std::move(processName)), rule_(rule), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  }
  ~RollingFileSink() override { closeFile(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const SysTime now = clock_();
    if (fd_ >= 0 && now - created_ >= rule_.maxAge) closeFile();
    if (fd_ < 0 && !openFile(now)) return;
    // The line format is fixed. The text comes from the logger's fan-out, sanitized (log.h):
    // redacting it again would take everything after an escaped "password:" line for its value.
    std::string line = lineStamp(msg.time);
    line += "  ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    writeAll(line);
    if (size_ >= rule_.maxFileSize) closeFile();  // the next message starts a new file
  }
  void flush_() override {}
  // The line format belongs to the file; patterns are not applied.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  struct Entry {
    std::filesystem::path path;
    SysTime created;
    uintmax_t size;
  };

  bool ensureFolder() {
    std::error_code ec;
    if (!std::filesystem::exists(folder_, ec)) {
      std::filesystem::create_directories(folder_, ec);
      if (ec) {
        reportOnce("cannot create log folder " + folder_.string() + ": " + ec.message());
        return false;
      }
    }
    ::chmod(folder_.c_str(), 0700);
    return true;
  }

  std::vector<Entry> listFiles() {
    std::vector<Entry> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const auto fname = it->path().filename().string();
      auto t = parseName(fname, name_);
      if (!t || !it->is_regular_file(ec)) continue;
      std::error_code sec;
      uintmax_t sz = it->file_size(sec);
      out.push_back({it->path(), *t, sec ? 0 : sz});
    }
    // newest first; the name breaks ties
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
      if (a.created != b.created) return a.created > b.created;
      return a.path.filename() > b.path.filename();
    });
    return out;
  }

  bool openFile(SysTime now) {
    if (!ensureFolder()) return false;
    now = truncateToMillis(now);
    if (firstOpen_) {
      firstOpen_ = false;
      // Carry on with the newest file of an earlier run while it is not due to roll.
      auto files = listFiles();
      if (!files.empty()) {
        const Entry& newest = files.front();
        const auto age = now - newest.created;
        if (age >= SysTime::duration::zero() && age < rule_.maxAge && newest.size < rule_.maxFileSize) {
          int fd = ::open(newest.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
          if (fd >= 0) {
            ::fchmod(fd, 0600);
            struct stat stt {};
            ::fstat(fd, &stt);
            fd_ = fd;
            path_ = newest.path;
            created_ = newest.created;
            size_ = static_cast<size_t>(stt.st_size);
            return true;
          }
        }
      }
    }
    // Two files within one millisecond (a fake clock, a burst of large lines): the later
    // one's name moves on by a millisecond.
    SysTime stamp = now;
    for (int attempt = 0; attempt < 1000; ++attempt, stamp += Millis(1)) {
      const auto p = folder_ / (name_ + " " + fileStamp(stamp) + ".log");
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        reportOnce("cannot create log file " + p.string() + ": " + std::strerror(errno));
        return false;
      }
      ::fchmod(fd, 0600);
      fd_ = fd;
      path_ = p;
      created_ = stamp;
      size_ = 0;
      removeOldFiles();
      return true;
    }
    return false;
  }

  void removeOldFiles() {
    auto files = listFiles();
    // The current file counts as the newest even when an older run's clock was ahead.
    auto cur = std::find_if(files.begin(), files.end(), [&](const Entry& e) { return e.path == path_; });
    if (cur != files.end()) std::rotate(files.begin(), cur, cur + 1);
    uintmax_t total = 0;
    bool overTotal = false;
    for (size_t i = 0; i < files.size(); ++i) {
      total += files[i].size;
      if (i == 0) continue;
      if (total > rule_.maxTotal) overTotal = true;
      if (i >= rule_.maxFiles || overTotal) {
        std::error_code ec;
        std::filesystem::remove(files[i].path, ec);
      }
    }
  }

  void writeAll(const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        reportOnce(std::string("cannot write log file: ") + std::strerror(errno));
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<size_t>(n);
    }
  }

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The logger cannot log its own failures; one line on stderr is all.
  void reportOnce(const std::string& what) {
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "pivra log: %s\n", what.c_str());
  }

  std::filesystem::path folder_;
  std::string name_;
  RollingRule rule_;
  WallClock clock_;
  int fd_ = -1;
  std::filesystem::path path_;
  SysTime created_{};
  size_t size_ = 0;
  bool firstOpen_ = true;
  bool reported_ = false;
};

}  // namespace

spdlog::sink_ptr makeRollingFileSink(const std::filesystem::path& folder, const std::string& processName,
                                     RollingRule rule, WallClock clock) {
  return std::make_shared<RollingFileSink>(folder, processName, rule, std::move(clock));
}

}  // namespace pivra::log
