#pragma once
// The leveled logging facility: spdlog, asynchronous, Info level, with file, function and line.
// Sinks: the system log (syslog) and a rolling file in $XDG_STATE_HOME/<process name>/.
// Every message passes through sanitize() before any sink sees it, whoever logged it: secrets
// redacted, control characters escaped (one message, one line), at most kMaxEntryBytes kept.

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace pivra::log {

struct Options {
  std::string processName = "pivracast";
  std::filesystem::path folder;  // empty: $XDG_STATE_HOME/<processName> (~/.local/state)
  bool syslog = true;
  bool file = true;
  bool console = false;
  bool asynchronous = true;
};

// Sets up the default logger. Safe to call more than once (later calls replace the sinks).
void setup(const Options& options = {});
// The logger every macro writes to. Until setup() ran its messages are kept (the first few
// thousand) and handed to the sinks setup() makes; nothing is written to the terminal.
std::shared_ptr<spdlog::logger> logger();
// Extra sink (tests capture with it). Removing takes the same pointer.
void addSink(spdlog::sink_ptr sink);
void removeSink(const spdlog::sink_ptr& sink);
void flush();

// A writer of the lines the program's parts write for a person following along (plain lines
// of the program's own, such as "SSID: 1"): each is an Info message with the location the
// writer was made at, so it reaches the log file and the journal, never the terminal.
std::function<void(const std::string&)> infoLines(std::source_location where = std::source_location::current());

// Replaces secrets in a peer's text: the value of every "password" line (any case, with ":"
// or "=") becomes "******", up to the line's end as the text's own parser finds it (CR LF in
// a text that has one, where a lone CR or LF is part of the value; else LF). Use on every
// reply, request or message text before logging it.
std::string redact(std::string_view text);

// Messages are cut here: a peer's 50 MB header line or a megabyte of garbage would otherwise
// push the whole history out of the rolling files.
inline constexpr size_t kMaxEntryBytes = 2048;

// What the sinks get of a message: redact()ed; every control character (C0, DEL, C1) and every
// byte that is not UTF-8 written as an escape ("\n", "\r", "\t", "\x1b", "\u009b"), so a
// peer's text can neither start a log line of its own nor reach a terminal as a control
// sequence; cut after kMaxEntryBytes with "… (N more bytes)". Backslashes stay as they are.
std::string sanitize(std::string_view text);

// For a message that can come in floods (one per packet or read of a peer): the first of a
// burst is logged, then at most one per `interval`, each telling how many were held back.
//   if (auto held = throttle.pass()) LOG_WARN("frame rejected{}", log::heldBack(*held));
// With `burst` above 1 the first `burst` of an interval pass (a user's double click is four
// lines, a peer's thousands are a few).
class Throttle {
 public:
  // A monotonic clock; null: the steady clock.
  using Clock = std::function<std::chrono::nanoseconds()>;
  explicit Throttle(std::chrono::nanoseconds interval = std::chrono::seconds(10), Clock clock = {}, unsigned burst = 1);
  // Nothing: hold this one back. Else the number held back since the last one let through.
  std::optional<uint64_t> pass();

 private:
  const std::chrono::nanoseconds interval_;
  const Clock clock_;
  const unsigned burst_;
  std::mutex m_;
  bool passed_ = false;
  std::chrono::nanoseconds last_{};  // the start of the interval whose messages pass
  unsigned passedSince_ = 0;         // let through since then
  uint64_t held_ = 0;
};
// "" for 0, else " (N more held back)": the tail of a throttled message.
std::string heldBack(uint64_t held);

// The folder the rolling files go to for the given options.
std::filesystem::path logFolder(const Options& options = {});

// Rolling file rule: a new file every `maxAge` or when the file reaches `maxFileSize`; at most
// `maxFiles` files and `maxTotal` bytes kept (oldest removed first). The clock is injectable.
// Messages are written as they come: the logger's fan-out has sanitized them.
struct RollingRule {
  std::chrono::seconds maxAge{86400};
  size_t maxFileSize = 1024 * 1024;
  size_t maxFiles = 7;
  size_t maxTotal = 20 * 1024 * 1024;
};
using WallClock = std::function<std::chrono::system_clock::time_point()>;
spdlog::sink_ptr makeRollingFileSink(const std::filesystem::path& folder, const std::string& processName,
                                     RollingRule rule = {}, WallClock clock = {});

}  // namespace pivra::log

#define PIVRA_LOG_AT(lvl, ...) \
  ::pivra::log::logger()->log(::spdlog::source_loc{__FILE__, __LINE__, __func__}, lvl, __VA_ARGS__)
#define LOG_DEBUG(...) PIVRA_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) PIVRA_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) PIVRA_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) PIVRA_LOG_AT(::spdlog::level::err, __VA_ARGS__)
