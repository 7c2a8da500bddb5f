#pragma once
// The leveled logging facility: spdlog, asynchronous, Info level, with file, function and line.
// Sinks: the system log (syslog) and a rolling file in $XDG_STATE_HOME/<process name>/.
// Every text that came from a peer passes through redact() before it is logged.

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// or "=") becomes "******". Use on every reply, request or message text before logging it.
std::string redact(std::string_view text);

// The folder the rolling files go to for the given options.
std::filesystem::path logFolder(const Options& options = {});

// Rolling file rule: a new file every `maxAge` or when the file reaches `maxFileSize`; at most
// `maxFiles` files and `maxTotal` bytes kept (oldest removed first). The clock is injectable.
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
