/*
 * Keeps sinks, sources, defaults, volumes and mute flags in memory and behaves like a sound server
 * towards its callers. One mutex guards all of that state. Successful setter calls are also
 * written to a list of strings that can be read back, while adding devices or changing the default
 * from outside leaves no entry there. Changes of the default sink reach the listener through a
 * serial queue, outside the mutex.
 */
#include "platform/audio/fake_sound_system.h"

#include <algorithm>
#include <cstdio>

namespace pivra::audio {

FakeSoundSystem::FakeSoundSystem() : queue_(dispatch::createSerialQueue("audio.fake.events")) {}

// Queued reports use this object's members, so they must finish first.
FakeSoundSystem::~FakeSoundSystem() { drainListener(); }

// Adds the sink together with its monitor source, which takes the next index: a sink at 4 has its
// monitor at 5. The first sink becomes the default without a report to the listener. Names are not
// checked for duplicates; lookups by name find the earliest.
uint32_t FakeSoundSystem::addSink(const std::string& name, const std::string& description, Properties properties,
                                  std::optional<uint32_t> card) {
  std::lock_guard lock(m_);
  Sink s;
  s.info.index = nextIndex_++;
  s.info.name = name;
  s.info.description = description.empty() ? name : description;
  s.info.monitorSourceName = name + ".monitor";
  s.info.card = card;
  s.info.properties = properties;
  SourceInfo monitor;
  monitor.index = nextIndex_++;
  monitor.name = s.info.monitorSourceName;
  monitor.description = "Monitor of " + s.info.description;
  monitor.monitorOfSink = s.info.index;
  monitor.card = card;
  monitor.properties = std::move(properties);
  // Only the monitor's copy gets this class; the sink keeps the properties as given.
  monitor.properties["device.class"] = "monitor";
  sinks_.push_back(s);
  sources_.push_back(std::move(monitor));
  if (!defaultSink_) defaultSink_ = name;
  return s.info.index;
}

uint32_t FakeSoundSystem::addSource(const std::string& name, Properties properties, std::optional<uint32_t> card) {
  std::lock_guard lock(m_);
  SourceInfo s;
  s.index = nextIndex_++;
  s.name = name;
  s.description = name;
  s.card = card;
  s.properties = std::move(properties);
  sources_.push_back(s);
  // Only sources added here become the default by themselves; a sink's monitor has to be chosen
  // through setDefaultSource.
  if (!defaultSource_) defaultSource_ = name;
  return s.index;
}

// Devices and settings are kept while unavailable and show again afterwards.
void FakeSoundSystem::setAvailable(bool available) {
  std::lock_guard lock(m_);
  available_ = available;
}

// Plays another program changing the default: the name is not looked up among the sinks and
// nothing is added to changes_.
void FakeSoundSystem::changeDefaultSinkFromOutside(const std::string& name) {
  std::lock_guard lock(m_);
  defaultSink_ = name;
  reportLocked();
}

void FakeSoundSystem::drainListener() {
  // An empty block on the serial queue returns once all earlier reports have run. On the queue
  // itself that wait would never end, so it is skipped. Call without m_, which the reports need.
  if (!queue_->isCurrent()) queue_->sync([] {});
}

std::vector<std::string> FakeSoundSystem::changes() const {
  std::lock_guard lock(m_);
  return changes_;
}

void FakeSoundSystem::clearChanges() {
  std::lock_guard lock(m_);
  changes_.clear();
}

bool FakeSoundSystem::isAvailable() {
  std::lock_guard lock(m_);
  return available_;
}

std::vector<SinkInfo> FakeSoundSystem::sinks() {
  std::lock_guard lock(m_);
  std::vector<SinkInfo> out;
  if (!available_) return out;
  for (const auto& s : sinks_) out.push_back(s.info);
  return out;
}

std::vector<SourceInfo> FakeSoundSystem::sources() {
  std::lock_guard lock(m_);
  if (!available_) return {};
  auto out = sources_;
  std::sort(out.begin(), out.end(), [](const SourceInfo& a, const SourceInfo& b) { return a.index < b.index; });
  return out;
}

std::optional<std::string> FakeSoundSystem::defaultSinkName() {
  std::lock_guard lock(m_);
  if (!available_) return std::nullopt;
  return defaultSink_;
}

std::optional<std::string> FakeSoundSystem::defaultSourceName() {
  std::lock_guard lock(m_);
  if (!available_) return std::nullopt;
  return defaultSource_;
}

bool FakeSoundSystem::setDefaultSink(const std::string& name) {
  std::lock_guard lock(m_);
  if (!available_) return false;
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const Sink& s) { return s.info.name == name; });
  if (it == sinks_.end()) return false;
  // Logged even when the sink already is the default; the listener hears only of a real change.
  changes_.push_back("sink:" + name);
  const bool changed = defaultSink_ != name;
  defaultSink_ = name;
  if (changed) reportLocked();
  return true;
}

bool FakeSoundSystem::setDefaultSource(const std::string& name) {
  std::lock_guard lock(m_);
  if (!available_) return false;
  // Monitors are in sources_ too, so "<sink>.monitor" is accepted as a default source.
  auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SourceInfo& s) { return s.name == name; });
  if (it == sources_.end()) return false;
  changes_.push_back("source:" + name);
  defaultSource_ = name;
  return true;
}

// The caller holds m_ and must be done with the pointer before releasing it.
FakeSoundSystem::Sink* FakeSoundSystem::findSink(uint32_t index) {
  for (auto& s : sinks_)
    if (s.info.index == index) return &s;
  return nullptr;
}

std::optional<float> FakeSoundSystem::sinkVolume(uint32_t sinkIndex) {
  std::lock_guard lock(m_);
  auto* s = available_ ? findSink(sinkIndex) : nullptr;
  if (!s) return std::nullopt;
  return s->volume;
}

bool FakeSoundSystem::setSinkVolume(uint32_t sinkIndex, float volume) {
  std::lock_guard lock(m_);
  auto* s = available_ ? findSink(sinkIndex) : nullptr;
  if (!s) return false;
  char buf[64];
  // The log rounds to two decimals, so 0.456 on sink 3 gives "volume:3:0.46"; the stored volume
  // stays exact and is not clamped.
  std::snprintf(buf, sizeof buf, "volume:%u:%.2f", sinkIndex, volume);
  changes_.push_back(buf);
  s->volume = volume;
  return true;
}

std::optional<bool> FakeSoundSystem::sinkMute(uint32_t sinkIndex) {
  std::lock_guard lock(m_);
  auto* s = available_ ? findSink(sinkIndex) : nullptr;
  if (!s) return std::nullopt;
  return s->mute;
}

bool FakeSoundSystem::setSinkMute(uint32_t sinkIndex, bool mute) {
  std::lock_guard lock(m_);
  auto* s = available_ ? findSink(sinkIndex) : nullptr;
  if (!s) return false;
  // Muting sink 3 logs "mute:3:1", unmuting it "mute:3:0".
  changes_.push_back("mute:" + std::to_string(sinkIndex) + ":" + (mute ? "1" : "0"));
  s->mute = mute;
  return true;
}

bool FakeSoundSystem::setDefaultSinkListener(DefaultSinkListener listener) {
  const bool stopping = !listener;
  {
    std::lock_guard lock(m_);
    // A listener can be removed even while unavailable, but not installed.
    if (!available_ && !stopping) return false;
    listener_ = std::move(listener);
  }
  // Done after m_ is released, because a pending report locks it. With listener_ already empty,
  // reports still queued call nobody. Replacing one listener by another does not wait.
  if (stopping) drainListener();
  return true;
}

// The caller holds m_. The name is fixed now but the listener is looked up when the report runs,
// so two quick changes give two calls, each with its own name, to whoever listens by then.
void FakeSoundSystem::reportLocked() {
  if (!listener_ || !defaultSink_) return;
  auto name = *defaultSink_;
  queue_->async([this, name] {
    DefaultSinkListener call;
    {
      std::lock_guard lock(m_);
      call = listener_;
    }
    // Called without m_, so the listener may use this object.
    if (call) call(name);
  });
}

}  // namespace pivra::audio
