#pragma once
// An in-process sound server for tests: sinks and sources as the test lays them out, defaults,
// volumes and mute flags, a listener like the real one, and a record of every change asked
// for. changeDefaultSinkFromOutside() plays a change made by another program.

#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/dispatch/dispatch.h"

namespace pivra::audio {

class FakeSoundSystem : public SoundSystem {
 public:
  FakeSoundSystem();
  ~FakeSoundSystem() override;

  // Layout. A sink gets a monitor source "<name>.monitor" at once.
  uint32_t addSink(const std::string& name, const std::string& description = {}, Properties properties = {},
                   std::optional<uint32_t> card = std::nullopt);
  uint32_t addSource(const std::string& name, Properties properties = {}, std::optional<uint32_t> card = std::nullopt);
  void setAvailable(bool available);
  // Sets the default sink as another program would; the listener hears of it.
  void changeDefaultSinkFromOutside(const std::string& name);
  // Waits until every listener call queued so far has run.
  void drainListener();

  // What was asked of it, in order: "sink:<name>", "source:<name>", "volume:<index>:<v>",
  // "mute:<index>:<0|1>".
  std::vector<std::string> changes() const;
  void clearChanges();

  bool isAvailable() override;
  std::vector<SinkInfo> sinks() override;
  std::vector<SourceInfo> sources() override;
  std::optional<std::string> defaultSinkName() override;
  std::optional<std::string> defaultSourceName() override;
  bool setDefaultSink(const std::string& name) override;
  bool setDefaultSource(const std::string& name) override;
  std::optional<float> sinkVolume(uint32_t sinkIndex) override;
  bool setSinkVolume(uint32_t sinkIndex, float volume) override;
  std::optional<bool> sinkMute(uint32_t sinkIndex) override;
  bool setSinkMute(uint32_t sinkIndex, bool mute) override;
  bool setDefaultSinkListener(DefaultSinkListener listener) override;

 private:
  struct Sink {
    SinkInfo info;
    float volume = 1.0f;
    bool mute = false;
  };
  Sink* findSink(uint32_t index);
  void reportLocked();

  mutable std::mutex m_;
  bool available_ = true;
  uint32_t nextIndex_ = 0;
  std::vector<Sink> sinks_;
  std::vector<SourceInfo> sources_;
  std::optional<std::string> defaultSink_;
  std::optional<std::string> defaultSource_;
  DefaultSinkListener listener_;
  std::vector<std::string> changes_;
  dispatch::QueuePtr queue_;
};

}  // namespace pivra::audio
