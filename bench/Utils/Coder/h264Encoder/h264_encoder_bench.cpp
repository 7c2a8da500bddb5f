// Encoder speed per libx264 preset at the cast's usual picture size, and the cost of scaling a
// capture of another size; the default preset is chosen from these numbers.

#include <benchmark/benchmark.h>

#include <vector>

#include "platform/codec/h264_encoder.h"
#include "platform/codec/h264_test_decoder.h"
#include "platform/codec/picture.h"

namespace {

using namespace pivra;

// A benchmark argument is an index into this table, so the DenseRange(0, 2) below has to change
// with its length.
const char* const kPresets[] = {"ultrafast", "superfast", "veryfast"};

void encodePreset(benchmark::State& state) {
  codec::H264EncoderSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 30;
  s.keyFrameInterval = 60;
  // An eighth of a unit per pixel at 30 frames: 1920 * 1080 * 30 / 8 = 7,776,000. The other two
  // values are one and a half times that, 11,664,000.
  const int64_t rate = 1920LL * 1080 * 30 / 8;
  s.rate = {rate, rate * 3 / 2, rate * 3 / 2};
  s.preset = kPresets[state.range(0)];
  s.threads = 4;
  s.backend = codec::H264Backend::Software;
  codec::H264OpenResult r = codec::openH264Encoder(s);
  if (!r.encoder) {
    state.SkipWithError(r.reason.c_str());
    return;
  }
  std::vector<codec::I420Buffer> pictures;
  // Made before the timed loop, so drawing them is not measured; the loop then cycles through the
  // eight.
  for (int i = 0; i < 8; ++i) pictures.push_back(test::movingPicture(1920, 1080, i * 7));
  std::vector<codec::EncodedAccessUnit> out;
  int64_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // Without this, earlier access units would be counted into `bytes` again.
    out.clear();
    r.encoder->encode(pictures[i % pictures.size()].view(), i, out);
    for (const auto& au : out)
      for (const auto& nal : au.nalUnits) bytes += nal.size();
    ++i;
  }
  state.SetLabel(s.preset);
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes) / std::max<int64_t>(i, 1));
}
// Wall time, because CPU time of the calling thread would leave out work done on the encoder's own
// threads.
BENCHMARK(encodePreset)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void scaleCapture(benchmark::State& state) {
  codec::I420Buffer src = test::movingPicture(2560, 1600, 1);
  codec::I420Buffer dst(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(codec::scaleI420(src.view(), dst));
}
BENCHMARK(scaleCapture)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
