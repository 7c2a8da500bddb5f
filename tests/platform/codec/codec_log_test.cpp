// What libav*'s own messages leave in our log: each kind (level and format) once per window with
// a count of those left out, warnings at debug level, errors at error level.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/codec/ffmpeg_util.h"
#include "platform/log/log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace pivra::codec::ffmpeg {
namespace {

using namespace std::chrono_literals;

// Time is passed in as a value, so thirty-second windows are checked without sleeping. All steps
// go through one limiter, so each result depends on the steps before it and the order of the table
// matters.
TEST(CodecLogLimiterTest, EachKindOncePerWindowThenWithTheCountLeftOut) {
  CodecLogLimiter l;
  const CodecLogLimiter::TimePoint t0{};
  const char* vbv = "VBV underflow (frame %d, %+d bits)\n";
  struct Step {
    int level;
    const char* format;
    std::chrono::milliseconds at;
    bool log;
    uint64_t leftOut;
  };
  // The VBV warnings at 10 and 29,999 ms are held back, so the one at 30,000 ms is let through
  // with a count of 2. That one opens a new window: 30,001 ms is held back again, and 90,000 ms
  // reports that single one.
  const Step steps[] = {
      {AV_LOG_WARNING, vbv, 0ms, true, 0},
      {AV_LOG_WARNING, vbv, 10ms, false, 0},
      {AV_LOG_WARNING, vbv, 29'999ms, false, 0},
      {AV_LOG_ERROR, vbv, 29'999ms, true, 0},         // another level is another kind
      {AV_LOG_WARNING, "other %d\n", 29'999ms, true, 0},  // another format too
      {AV_LOG_WARNING, vbv, 30'000ms, true, 2},        // the window is over: with the two left out
      {AV_LOG_WARNING, vbv, 30'001ms, false, 0},
      {AV_LOG_WARNING, vbv, 90'000ms, true, 1},
  };
  for (const auto& s : steps) {
    const auto d = l.admit(s.level, s.format, t0 + s.at);
    EXPECT_EQ(d.log, s.log) << s.format << " at " << s.at.count();
    EXPECT_EQ(d.leftOut, s.leftOut) << s.format << " at " << s.at.count();
  }
}

TEST(CodecLogLimiterTest, ManyKindsStartTheCountAfreshInsteadOfGrowing) {
  CodecLogLimiter l;
  std::vector<std::string> formats;
  // The <= makes kMaxKinds + 1 formats. All strings are built before the first c_str() is taken,
  // because growth of the vector could move them.
  for (size_t i = 0; i <= CodecLogLimiter::kMaxKinds; ++i) formats.push_back("kind " + std::to_string(i));
  for (const auto& f : formats) EXPECT_TRUE(l.admit(AV_LOG_WARNING, f.c_str(), {}).log);
  // The first kind was forgotten with the others when the table was full.
  EXPECT_TRUE(l.admit(AV_LOG_WARNING, formats[0].c_str(), {}).log);
  EXPECT_FALSE(l.admit(AV_LOG_WARNING, formats[0].c_str(), {}).log);
}

struct Line {
  spdlog::level::level_enum level;
  std::string text;
};

// base_sink holds mutex_ while it calls sink_it_, so lines() takes the same mutex and returns a
// copy.
class LevelSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view that ends with the log call, so the text is copied.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

TEST(CodecLoggingTest, AWarningOnEveryFrameLeavesOneDebugLineAndErrorsStayErrors) {
  auto sink = std::make_shared<LevelSink>();
  const auto level = log::logger()->level();
  // Limited warnings come out at debug level; a stricter logger level would drop them before they
  // reach the sink.
  log::logger()->set_level(spdlog::level::debug);
  log::addSink(sink);
  routeLogging();
  // The texts all differ but the format string is the same, so the thousand calls count as one
  // kind.
  for (int frame = 0; frame < 1000; ++frame) av_log(nullptr, AV_LOG_WARNING, "VBV underflow (frame %d, %+d bits)\n", frame, -frame);
  for (int i = 0; i < 5; ++i) av_log(nullptr, AV_LOG_ERROR, "decode_slice_header error %d\n", i);
  av_log(nullptr, AV_LOG_INFO, "not a warning\n");
  // The logger is shared with other tests, so the sink and level are put back before the first
  // ASSERT, which could leave the test early.
  log::removeSink(sink);
  log::logger()->set_level(level);

  std::vector<Line> vbv, errors;
  for (const auto& l : sink->lines()) {
    if (l.text.find("VBV underflow") != std::string::npos) vbv.push_back(l);
    if (l.text.find("decode_slice_header") != std::string::npos) errors.push_back(l);
    EXPECT_EQ(l.text.find("not a warning"), std::string::npos);
  }
  ASSERT_EQ(vbv.size(), 1u);
  EXPECT_EQ(vbv[0].level, spdlog::level::debug);
  EXPECT_NE(vbv[0].text.find("frame 0,"), std::string::npos) << vbv[0].text;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, spdlog::level::err);
}

}  // namespace
}  // namespace pivra::codec::ffmpeg
