#include "platform/log/log.h"

#include <pwd.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace pivra::log {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position right after the separator of a password key found in [b, e), or npos.
// Matches "password" in any case, also as the tail of a longer key ("ftpPassword"), followed
// by an optional closing quote, blanks, then ':' or '='. The FTP command "PASS <secret>" is
// caught as well so a logged command line cannot carry the secret either.
size_t secretValueStart(std::string_view line) {
  static constexpr std::string_view kKey = "password";
  for (size_t i = 0; i + kKey.size() <= line.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kKey.size(); ++k) {
      if (lower(line[i + k]) != kKey[k]) { match = false; break; }
    }
    if (!match) continue;
    size_t j = i + kKey.size();
    if (j < line.size() && (line[j] == '"' || line[j] == '\'')) ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j < line.size() && (line[j] == ':' || line[j] == '=')) return j + 1;
  }
  // "PASS secret" as an FTP command, at the start of the line or after a blank.
  for (size_t i = 0; i + 5 <= line.size(); ++i) {
    if (line.compare(i, 5, "PASS ") == 0 && (i == 0 || !isWordChar(line[i - 1]))) return i + 5;
  }
  return std::string_view::npos;
}

// The value of a secret runs to the end of its line as the peer's parser reads it: a text with
// CR LF line ends (the session's and FTP's) ends a line only there, a lone CR or LF inside it
// being part of the value; any other text ends its lines at LF. A lone CR never ends a line.
std::string redactLines(std::string_view text, bool crlf) {
  const std::string_view lineEnd = crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find(lineEnd, pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    const size_t v = secretValueStart(line);
    if (v == std::string_view::npos) {
      out.append(line);
    } else {
      size_t keep = v;
      while (keep < line.size() && (line[keep] == ' ' || line[keep] == '\t')) ++keep;
      out.append(line.substr(0, keep));
      out.append("******");
    }
    const size_t next = eol == text.size() ? eol : eol + lineEnd.size();
    out.append(text.substr(eol, next - eol));
    pos = next;
  }
  return out;
}

bool hasCrLf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

}  // namespace

std::string redact(std::string_view text) { return redactLines(text, hasCrLf(text)); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Length of the UTF-8 sequence at text[i], 0 when it is not one (overlong forms, surrogates
// and values above U+10FFFF are not).
size_t utf8Length(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string sanitize(std::string_view text) {
  // No more than the limit can be kept (every byte gives at least one), so only that much is
  // redacted: a peer's megabytes cost the log's thread nothing. A secret whose key is kept has
  // its value replaced whole; one whose key is cut is not kept at all.
  size_t cut = std::min(text.size(), kMaxEntryBytes);
  // Not inside a character: a continuation byte at the cut moves it back (three at most).
  for (int k = 0; k < 3 && cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k)
    --cut;
  const std::string_view head = text.substr(0, cut);
  // Where the text is cut its line ends may lie beyond the cut: then values run to CR LF, the
  // longer reading.
  const std::string clean = redactLines(head, cut < text.size() || hasCrLf(head));
  const std::string_view in(clean);
  std::string out;
  out.reserve(std::min(in.size(), kMaxEntryBytes) + 32);
  size_t i = 0;
  while (i < in.size() && out.size() < kMaxEntryBytes) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) appendHex(out, "\\x", c);
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = utf8Length(in, i);
    if (n == 0) {
      appendHex(out, "\\x", c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(in[i + 1]) < 0xA0) {
      // C1 controls (U+0080 to U+009F): U+009B is a terminal's CSI like ESC [.
      appendHex(out, "\\u00", static_cast<unsigned char>(in[i + 1]));
      i += 2;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  const size_t rest = (in.size() - i) + (text.size() - head.size());
  if (rest > 0) out += "\u2026 (" + std::to_string(rest) + " more bytes)";
  return out;
}

Throttle::Throttle(std::chrono::nanoseconds interval, Clock clock, unsigned burst)
    : interval_(interval), clock_(std::move(clock)), burst_(std::max(burst, 1u)) {}

std::optional<uint64_t> Throttle::pass() {
  const std::chrono::nanoseconds now =
      clock_ ? clock_() : std::chrono::steady_clock::now().time_since_epoch();
  std::lock_guard lock(m_);
  if (passed_ && now - last_ < interval_) {
    if (passedSince_ < burst_ && held_ == 0) {
      ++passedSince_;
      return 0;
    }
    ++held_;
    return std::nullopt;
  }
  passed_ = true;
  last_ = now;
  // While a flood goes on each interval has one line, the one with the count.
  passedSince_ = held_ > 0 ? burst_ : 1;
  return std::exchange(held_, 0);
}

std::string heldBack(uint64_t held) {
  return held == 0 ? std::string() : " (" + std::to_string(held) + " more held back)";
}

namespace {

// The one sink the logger writes to: sanitizes every message, then hands it to the configured
// sinks and the sinks tests add. Owning the fan-out lets sinks change while other threads log
// (the logger's own sink list is not safe to change) and lets flush() wait for the writer
// thread of the asynchronous logger.
class FanoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void setBaseSinks(std::vector<spdlog::sink_ptr> sinks) {
    std::lock_guard<std::mutex> lock(mutex_);
    base_ = std::move(sinks);
  }
  void addExtra(spdlog::sink_ptr s) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra_.push_back(std::move(s));
  }
  void removeExtra(const spdlog::sink_ptr& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra_.erase(std::remove(extra_.begin(), extra_.end(), s), extra_.end());
  }
  uint64_t requestFlushTicket() { return ++requested_; }
  static const char* markerFile() {
    static const char marker[] = "<pivra-log-flush>";
    return marker;
  }
  bool waitFlushed(uint64_t ticket, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(doneMutex_);
    return doneCv_.wait_for(lock, timeout, [&] { return done_ >= ticket; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.source.filename == markerFile()) {
      // flush() marker: everything logged before it has been handed on.
      flushChildren();
      uint64_t ticket = 0;
      for (char c : msg.payload) ticket = ticket * 10 + static_cast<uint64_t>(c - '0');
      {
        std::lock_guard<std::mutex> lock(doneMutex_);
        if (ticket > done_) done_ = ticket;
      }
      doneCv_.notify_all();
      return;
    }
    const std::string clean = sanitize(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    for (auto& s : base_) deliver(*s, copy);
    for (auto& s : extra_) deliver(*s, copy);
  }
  void flush_() override { flushChildren(); }

 private:
  void flushChildren() {
    for (auto& s : base_) s->flush();
    for (auto& s : extra_) s->flush();
  }
  static void deliver(spdlog::sinks::sink& s, const spdlog::details::log_msg& m) {
    if (s.should_log(m.level)) s.log(m);
  }
  std::vector<spdlog::sink_ptr> base_;
  std::vector<spdlog::sink_ptr> extra_;
  std::atomic<uint64_t> requested_{0};
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  uint64_t done_ = 0;
};

constexpr const char* kConsolePattern = "%Y-%m-%d %H:%M:%S.%e [%l] [%s:%# %!] %v";
constexpr const char* kSyslogPattern = "[%s:%# %!] %v";

// What is logged before setup(): kept (sanitized already, it sits behind the fan-out) until the
// real sinks exist, then handed to them in order. Bounded: a process that never sets up keeps
// the first kMaxHeld messages only.
class PendingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t kMaxHeld = 4096;
  void replayInto(const std::vector<spdlog::sink_ptr>& sinks) {
    std::vector<Held> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (const Held& h : held) {
      spdlog::details::log_msg m(h.time, h.source, h.logger, h.level, h.payload);
      m.thread_id = h.threadId;
      for (const auto& s : sinks)
        if (s->should_log(m.level)) s->log(m);
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (held_.size() >= kMaxHeld) return;
    held_.push_back({msg.time, msg.thread_id, msg.source, std::string(msg.logger_name.data(), msg.logger_name.size()),
                     msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  struct Held {
    spdlog::log_clock::time_point time;
    size_t threadId;
    spdlog::source_loc source;  // file and function names are the program's literals
    std::string logger;
    spdlog::level::level_enum level;
    std::string payload;
  };
  std::vector<Held> held_;
};

struct State {
  std::mutex setupMutex;
  std::shared_ptr<FanoutSink> fanout = std::make_shared<FanoutSink>();
  std::shared_ptr<PendingSink> pending = std::make_shared<PendingSink>();
  std::shared_ptr<spdlog::details::thread_pool> pool;
  spdlog::sink_ptr syslogSink;
  std::string syslogIdent;
  std::atomic<std::shared_ptr<spdlog::logger>> logger;

  State() {
    fanout->setBaseSinks({pending});
    auto l = std::make_shared<spdlog::logger>("pivra", fanout);
    l->set_level(spdlog::level::info);
    logger.store(l);
  }
};

// Never destroyed: objects destroyed at exit may still log.
State& state() {
  static State* s = new State;
  return *s;
}

std::filesystem::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}

std::string safeName(std::string name) {
  if (name.empty() || name == "." || name == "..") return "pivracast";
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

void flushAtExit() { flush(); }

}  // namespace

std::filesystem::path logFolder(const Options& options) {
  if (!options.folder.empty()) return options.folder;
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') {
    base = x;
  } else {
    base = homeDir() / ".local" / "state";
  }
  return base / safeName(options.processName);
}

void setup(const Options& options) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.setupMutex);
  std::vector<spdlog::sink_ptr> sinks;
  if (options.syslog) {
    // One syslog sink for the process: its destructor calls closelog().
    if (!st.syslogSink || st.syslogIdent != options.processName) {
      st.syslogSink = std::make_shared<spdlog::sinks::syslog_sink_mt>(options.processName, LOG_PID, LOG_USER, true);
      st.syslogSink->set_pattern(kSyslogPattern);
      st.syslogIdent = options.processName;
    }
    sinks.push_back(st.syslogSink);
  }
  if (options.file) {
    sinks.push_back(makeRollingFileSink(logFolder(options), safeName(options.processName)));
  }
  if (options.console) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern(kConsolePattern);
    sinks.push_back(err);
  }

  std::shared_ptr<spdlog::logger> next;
  if (options.asynchronous) {
    if (!st.pool) {
      st.pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
      std::atexit(flushAtExit);
    }
    next = std::make_shared<spdlog::async_logger>("pivra", st.fanout, st.pool,
                                                  spdlog::async_overflow_policy::block);
  } else {
    next = std::make_shared<spdlog::logger>("pivra", st.fanout);
  }
  next->set_level(spdlog::level::info);
  next->flush_on(spdlog::level::err);

  // Let what the old logger still has queued reach the old sinks first; what was logged
  // before the first set-up goes to the new sinks, ahead of anything after it.
  flush();
  st.pending->replayInto(sinks);
  st.fanout->setBaseSinks(std::move(sinks));
  st.logger.store(next);
}

std::function<void(const std::string&)> infoLines(std::source_location where) {
  const spdlog::source_loc loc{where.file_name(), static_cast<int>(where.line()), where.function_name()};
  return [loc](const std::string& line) { logger()->log(loc, spdlog::level::info, "{}", line); };
}

std::shared_ptr<spdlog::logger> logger() { return state().logger.load(); }

void addSink(spdlog::sink_ptr sink) {
  if (sink) state().fanout->addExtra(std::move(sink));
}

void removeSink(const spdlog::sink_ptr& sink) {
  flush();
  state().fanout->removeExtra(sink);
}

void flush() {
  State& st = state();
  auto l = st.logger.load();
  const uint64_t ticket = st.fanout->requestFlushTicket();
  // The asynchronous logger's flush only queues a request; a marker message instead travels
  // behind everything this thread logged before, and the fan-out sink reports when it got it.
  l->log(spdlog::source_loc{FanoutSink::markerFile(), 0, ""}, spdlog::level::off, std::to_string(ticket));
  st.fanout->waitFlushed(ticket, std::chrono::seconds(5));
}

}  // namespace pivra::log
