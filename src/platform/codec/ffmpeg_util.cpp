/*
 * Puts libav* messages into the program's log and turns error codes into text. routeLogging()
 * installs logCallback() once per process; the callback drops what is less severe than a warning,
 * asks one shared CodecLogLimiter whether this kind of message is due, and formats only what is
 * admitted. The limiter locks around its table, since messages can arrive from several threads.
 */
#include "platform/codec/ffmpeg_util.h"

#include <cstdio>
#include <mutex>

#include "platform/log/log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace pivra::codec::ffmpeg {

namespace {

CodecLogLimiter& limiter() {
  static auto* l = new CodecLogLimiter;  // libav* may log from its threads until exit
  return *l;
}

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_WARNING || !fmt) return;
  const auto decision = limiter().admit(level, fmt, std::chrono::steady_clock::now());
  if (!decision.log) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (decision.leftOut > 0) text += " (" + std::to_string(decision.leftOut) + " more like it not logged)";
  if (level <= AV_LOG_ERROR) {
    LOG_ERROR("ffmpeg: {}", text);
  } else {
    LOG_DEBUG("ffmpeg: {}", text);
  }
}

}  // namespace

CodecLogLimiter::Decision CodecLogLimiter::admit(int level, const char* format, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(level, std::string(format ? format : ""));
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    if (kinds_.size() >= kMaxKinds) kinds_.clear();
    kinds_.emplace(std::move(key), Kind{now, 0});
    return {true, 0};
  }
  Kind& k = it->second;
  // The window runs from the last message logged, not the last one seen: of messages at 0, 10, 20
  // and 30 s, those at 0 and 30 are logged, the second with leftOut 2.
  if (now - k.lastLogged < kWindow) {
    ++k.leftOut;
    return {false, 0};
  }
  const uint64_t leftOut = k.leftOut;
  k = Kind{now, 0};
  return {true, leftOut};
}

void routeLogging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(logCallback); });
}

std::string errorText(int error) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, buf, sizeof buf);
  return buf;
}

}  // namespace pivra::codec::ffmpeg
