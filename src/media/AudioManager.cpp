/*
 * Routes sound between the built-in output and the virtual sink, and records what it must put
 * back. loadDevices() looks both up and stores their ids; the switching, volume and notification
 * methods then work from those stored ids, so it has to run before them, and while an id is 0 the
 * setters given it do nothing. Ids are turned back into server objects by searching a freshly read
 * sink or source list on each call. The mutes made for a cast are kept apart, as a set of sink
 * names under a mutex, until they are undone.
 */
#include "media/AudioManager.h"

#include <algorithm>
#include <cmath>

#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"

namespace pivra {

namespace {
constexpr AudioDeviceID kSourceFlag = 0x80000000u;

// The top bit separates the two id ranges, so a non-monitor source's id can never be taken for a
// sink index.
bool isSinkID(AudioDeviceID id) { return id != 0 && (id & kSourceFlag) == 0; }
uint32_t sinkIndexOf(AudioDeviceID id) { return id - 1; }
}  // namespace

// The + 1 keeps sink 0 from getting the id that means none: index 0 gives 1, index 4 gives 5.
AudioDeviceID audioDeviceIDForSink(uint32_t sinkIndex) { return (sinkIndex + 1) & ~kSourceFlag; }

// A monitor of sink 4 gives 5, the sink's own id; an ordinary source with index 4 gives
// 0x80000005.
AudioDeviceID audioDeviceIDForSource(const audio::SourceInfo& source) {
  if (source.monitorOfSink) return audioDeviceIDForSink(*source.monitorOfSink);
  return kSourceFlag | ((source.index + 1) & ~kSourceFlag);
}

AudioManager& AudioManager::sharedManager() {
  static AudioManager* manager = new AudioManager();
  return *manager;
}

AudioManager::AudioManager() : AudioManager(Dependencies{}) {}

AudioManager::AudioManager(Dependencies deps)
    : sound_(deps.sound ? std::move(deps.sound) : audio::SoundSystem::shared()),
      settings_(deps.settings),
      center_(deps.center) {}

// The listener captures a bare this, so it is removed before the members it uses are destroyed.
AudioManager::~AudioManager() { listenSystemSpeaker(false); }

std::optional<std::string> AudioManager::builtInOverride() const {
  auto& store = settings_ ? *settings_ : defaults::Defaults::standard();
  auto name = store.stringForKey(kBuiltInOutputDeviceKey);
  // An empty setting counts as unset; otherwise it would match a sink whose description is empty.
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<audio::SinkInfo> AudioManager::sinkForID(AudioDeviceID id) {
  if (!isSinkID(id)) return std::nullopt;
  for (auto& s : sound_->sinks())
    if (s.index == sinkIndexOf(id)) return s;
  return std::nullopt;
}

void AudioManager::loadDevices() {
  systemDeviceID_ = getSystemAudioDeviceID();
  pivraDeviceID_ = deviceIDForName(kPivraAudioDeviceName);
  setOutputDeviceByID(systemDeviceID_);
  setInputDeviceByID(pivraDeviceID_);
}

AudioDeviceID AudioManager::getSystemAudioDeviceID() {
  AudioDeviceID found = 0;
  const auto sinks = sound_->sinks();
  if (auto named = builtInOverride()) {
    for (const auto& s : sinks) {
      if (s.name == *named || s.description == *named) {
        found = audioDeviceIDForSink(s.index);
        break;
      }
    }
  }
  // Also reached when the setting names a sink that is not present now, so a stale setting falls
  // back to the hardware properties.
  if (!found) {
    for (const auto& s : sinks) {
      if (audio::hasBuiltInProperties(s.properties)) {
        found = audioDeviceIDForSink(s.index);
        break;
      }
    }
  }
  LOG_INFO("outID : {}", found);
  return found;
}

AudioDeviceID AudioManager::getCurrentAudioDeviceID() {
  const AudioDeviceID id = defaultDeviceID(false);
  LOG_INFO("outID : {}", id);
  return id;
}

void AudioManager::setOutputDeviceByPivraAudio() {
  setOutputDeviceByID(pivraDeviceID_);
  setInputDeviceByID(pivraDeviceID_);
}

void AudioManager::setOutputDeviceByBuildIn() {
  setOutputDeviceByID(systemDeviceID_);
  // The cast records the default input: after an earlier cast's reset it may be the
  // microphone, which must never reach the receiver.
  setInputDeviceByID(pivraDeviceID_);
}

void AudioManager::resetAudio() {
  const AudioDeviceID system = systemDeviceID_;
  setOutputDeviceByID(system);

  // The built-in card's own input: one on the built-in output's card, else one that says it
  // is the machine's own hardware. A monitor source is never an input for people.
  auto sink = sinkForID(system);
  std::optional<audio::SourceInfo> input;
  const auto sources = sound_->sources();
  // The card must be known on the sink's side; without that test a source with no card would match
  // a sink with none.
  if (sink && sink->card) {
    for (const auto& s : sources)
      if (!s.monitorOfSink && s.card == sink->card) {
        input = s;
        break;
      }
  }
  if (!input) {
    for (const auto& s : sources)
      if (!s.monitorOfSink && audio::hasBuiltInProperties(s.properties)) {
        input = s;
        break;
      }
  }
  if (input) {
    sound_->setDefaultSource(input->name);
  } else {
    LOG_INFO("no built-in input; default input left as it is");
  }
}

std::string AudioManager::deviceNameForID(AudioDeviceID id) {
  if (auto s = sinkForID(id)) return s->name;
  if (id & kSourceFlag) {
    // Monitors are skipped because their ids are sink ids, which the lookup above has already
    // handled.
    for (const auto& s : sound_->sources())
      if (!s.monitorOfSink && audioDeviceIDForSource(s) == id) return s.name;
  }
  return {};
}

AudioDeviceID AudioManager::deviceIDForName(const std::string& name) {
  for (const auto& s : sound_->sinks())
    if (s.name == name || s.description == name) return audioDeviceIDForSink(s.index);
  return 0;
}

std::vector<AudioDeviceID> AudioManager::availableOutputDeviceIDs() {
  std::vector<AudioDeviceID> ids;
  for (const auto& s : sound_->sinks()) ids.push_back(audioDeviceIDForSink(s.index));
  return ids;
}

bool AudioManager::isOutputDevice(AudioDeviceID id) { return sinkForID(id).has_value(); }

bool AudioManager::checkBuildIn(AudioDeviceID id) {
  auto s = sinkForID(id);
  if (!s) return false;
  // The setting adds to the hardware test and does not replace it: with an external sink named
  // there, both that sink and an internal one return true.
  if (auto named = builtInOverride(); named && (s->name == *named || s->description == *named)) return true;
  return audio::hasBuiltInProperties(s->properties);
}

void AudioManager::setOutputDeviceByID(AudioDeviceID id) {
  if (auto s = sinkForID(id)) sound_->setDefaultSink(s->name);
}

void AudioManager::setInputDeviceByID(AudioDeviceID id) {
  if (id == 0) return;
  if (auto s = sinkForID(id)) {
    // A sink without a monitor leaves the default input unchanged; the return keeps the source
    // search for source ids only.
    if (!s->monitorSourceName.empty()) sound_->setDefaultSource(s->monitorSourceName);
    return;
  }
  for (const auto& s : sound_->sources())
    if (!s.monitorOfSink && audioDeviceIDForSource(s) == id) {
      sound_->setDefaultSource(s.name);
      return;
    }
}

bool AudioManager::listenSystemSpeaker(bool listen) {
  if (!listen) return sound_->setDefaultSinkListener(nullptr);
  return sound_->setDefaultSinkListener([this](const std::string&) { postDefaultOutputChange(); });
}

// Worked values: 0 or a negative percent mutes, 1 sets 0.01, 150 is capped to 1.0.
void AudioManager::setSpeakerVolume(int64_t percent) {
  const float v = static_cast<float>(percent) / 100.0f;
  const AudioDeviceID id = pivraDeviceID_;
  if (!isSinkID(id)) return;
  const uint32_t index = sinkIndexOf(id);
  if (v < 0.001f) {
    sound_->setSinkMute(index, true);
    return;
  }
  // The volume is set before unmuting, so the device does not come back at its old level.
  sound_->setSinkVolume(index, std::min(v, 1.0f));
  sound_->setSinkMute(index, false);
}

void AudioManager::listenSystemSpeakerBlock() { sharedManager().postDefaultOutputChange(); }

void AudioManager::postDefaultOutputChange() {
  const AudioDeviceID current = getCurrentAudioDeviceID();
  const AudioDeviceID pivra = pivraDeviceID_;
  // Without the test for 0, an unreadable default output and a missing virtual device would
  // compare equal and be reported as the virtual device.
  const bool isPivra = current != 0 && current == pivra;
  auto& center = center_ ? *center_ : notify::NotificationCenter::defaultCenter();
  center.post(kAudoiDeviceChange, notify::Dictionary{{kAudioDeviceChangePivraKey, isPivra}});
}

AudioDeviceID AudioManager::defaultDeviceID(bool input) {
  if (input) {
    auto name = sound_->defaultSourceName();
    if (!name) return 0;
    // When the default input is the virtual device's monitor, this yields the sink's id, so the
    // result can be compared with pivraDeviceID().
    for (const auto& s : sound_->sources())
      if (s.name == *name) return audioDeviceIDForSource(s);
    return 0;
  }
  auto name = sound_->defaultSinkName();
  if (!name) return 0;
  for (const auto& s : sound_->sinks())
    if (s.name == *name) return audioDeviceIDForSink(s.index);
  return 0;
}

bool AudioManager::setOutputDeviceMuted(AudioDeviceID id, bool muted) {
  if (!isSinkID(id)) return false;
  return sound_->setSinkMute(sinkIndexOf(id), muted);
}

bool AudioManager::setDefaultOutputMutedForCast(bool muted) {
  // None when the default output cannot be read: nothing is muted then.
  auto sink = sinkForID(defaultDeviceID(false));
  if (!sink) return false;
  const bool ok = sound_->setSinkMute(sink->index, muted);
  // The lock covers only the set, not the server call before it. A name is added only once the
  // server has accepted the mute.
  std::lock_guard lock(castMutedMutex_);
  if (!muted) castMuted_.erase(sink->name);
  else if (ok) castMuted_.insert(sink->name);
  return ok;
}

void AudioManager::undoCastMute() {
  std::set<std::string> muted;
  {
    std::lock_guard lock(castMutedMutex_);
    // Swapping empties the set in one step, so a second call finds nothing to undo, and the server
    // calls below run without the lock.
    muted.swap(castMuted_);
  }
  if (muted.empty()) return;
  // Names are matched against the current sinks and the index is taken from there, so a sink that
  // has returned under another index is still unmuted; one that is gone is skipped.
  for (const auto& s : sound_->sinks()) {
    if (!muted.count(s.name)) continue;
    LOG_INFO("the cast muted {}: unmuted", s.name);
    sound_->setSinkMute(s.index, false);
  }
}

AudioDeviceID defaultAudioDeviceID(bool input) { return AudioManager::sharedManager().defaultDeviceID(input); }

}  // namespace pivra
