#pragma once
// Shared fixtures of the encoder tests: a settable session state and a delegate that records
// what it is handed and sends it in the casting screen's order.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/Coder/h264Encoder/HardwareVideoEncoder.h"
#include "Utils/Coder/h264Encoder/LiveVideoConfiguration.h"
#include "Utils/Coder/h264Encoder/VideoEncodingDelegate.h"
#include "platform/codec/annexb.h"
#include "platform/defaults/defaults.h"

namespace pivra::test {

class TestVideoEnvironment : public LiveVideoEnvironment {
 public:
  int64_t castLines() const override { return lines.load(); }
  bool casting() const override { return sessionCasting.load(); }
  VideoSize mainScreenSize() const override {
    std::lock_guard lock(m);
    return main;
  }
  std::optional<std::string> networkMode() const override {
    std::lock_guard lock(m);
    return mode;
  }
  void setMain(VideoSize s) {
    std::lock_guard lock(m);
    main = s;
  }
  void setMode(std::optional<std::string> s) {
    std::lock_guard lock(m);
    mode = std::move(s);
  }

  std::atomic<int64_t> lines{1};
  std::atomic<bool> sessionCasting{false};

 private:
  mutable std::mutex m;
  VideoSize main{1440, 900};
  std::optional<std::string> mode = std::string("1");
};

// The user defaults in a folder of the test's own.
class ScratchDefaults {
 public:
  ScratchDefaults() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-codec-XXXXXX").string();
    if (char* d = mkdtemp(tmpl.data())) dir_ = d;
    defaults::Defaults::setConfigDirForTesting(dir_);
  }
  ~ScratchDefaults() {
    defaults::Defaults::setConfigDirForTesting(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

// Records every call, and sends as the casting screen does: the first pair of parameter sets is
// kept and sent on each report, and in front of the first NAL unit of every key picture.
class RecordingDelegate : public VideoEncodingDelegate {
 public:
  struct FrameRecord {
    uint64_t timestamp;
    bool key;
    bool first;
    uint8_t type;
  };

  void videoEncoderVideoSpsVideoPps(HardwareVideoEncoder&, const Bytes& sps, const Bytes& pps) override {
    std::lock_guard lock(m);
    ++setReports;
    kept.storeIfEmpty(sps, pps);
    auto s = kept.snapshot();
    sent.push_back(s.sps);
    sent.push_back(s.pps);
  }
  void videoEncoderVideoFrameKeyFrame(HardwareVideoEncoder&, const VideoFrame& f, bool key) override {
    std::lock_guard lock(m);
    frames.push_back({f.timestamp, key, f.firstInAccessUnit, codec::nalType(f.data)});
    const codec::ParameterSets stored = kept.snapshot();
    for (auto unit : nalUnitsInSendOrder(f, stored)) sent.emplace_back(unit.begin(), unit.end());
  }

  int setReportCount() {
    std::lock_guard lock(m);
    return setReports;
  }
  size_t frameCount() {
    std::lock_guard lock(m);
    return frames.size();
  }
  int keyPictures() {
    std::lock_guard lock(m);
    int n = 0;
    for (const auto& f : frames) n += f.key && f.first;
    return n;
  }

  std::mutex m;
  int setReports = 0;
  ParameterSetStore kept;
  std::vector<FrameRecord> frames;
  std::vector<Bytes> sent;
};

}  // namespace pivra::test
