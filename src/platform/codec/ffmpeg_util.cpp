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

void logCallback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  if (level <= AV_LOG_ERROR) {
    LOG_ERROR("ffmpeg: {}", text);
  } else {
    LOG_WARN("ffmpeg: {}", text);
  }
}

}  // namespace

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
