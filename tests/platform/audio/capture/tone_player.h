/*
 * Writes the whole sine to a temporary file as raw samples and has a pacat child process play it,
 * so the sound runs beside the test without a thread. The player owns both the process and the
 * file, and its destructor disposes of both.
 */
#pragma once
// Plays a generated sine into a PulseAudio sink with pacat (a real client of the test daemon).

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace pivra::test {

class TonePlayer {
 public:
  TonePlayer(double hz, double seconds, const std::string& sink = "PivraAudio") {
    char path[] = "/tmp/pivra-tone-XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    const int frames = static_cast<int>(48000 * seconds);
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    // Both channels get the same sample, and the peak of 14000 stays inside the 16-bit range.
    for (int i = 0; i < frames; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(14000 * std::sin(2 * M_PI * hz * i / 48000.0));
    const auto* b = reinterpret_cast<const char*>(pcm.data());
    size_t left = pcm.size() * sizeof(int16_t);
    // A write may take only part of the data, so the loop goes on with the rest.
    while (left > 0) {
      ssize_t n = ::write(fd, b, left);
      if (n <= 0) break;
      b += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000", "--channels=2", path_});
  }
  ~TonePlayer() {
    // The child goes before the file, which pacat may not have opened yet.
    child_.reset();
    ::unlink(path_.c_str());
  }
  bool running() const { return child_ && child_->running(); }

 private:
  std::string path_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace pivra::test
