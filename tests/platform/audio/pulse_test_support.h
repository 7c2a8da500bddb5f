/*
 * Runs pactl as a child process and builds on it a fixture that opens the sound system under test.
 * SetUp notes the default sink and source before the test body runs, and TearDown puts them back.
 * Without a configured server the tests are skipped, but a configured one that does not answer is
 * a failure.
 */
#pragma once
// The test run's PulseAudio daemon ($PULSE_SERVER): pactl, and a fixture that restores the
// default sink and source a test changed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "support/child_process.h"

namespace pivra::test {

struct PactlResult {
  int status = -1;
  std::string output;
};

inline PactlResult pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  ChildProcess p(args);
  PactlResult r;
  while (auto line = p.readLine(std::chrono::seconds(10))) r.output += *line + "\n";
  r.status = p.stop();
  return r;
}

// pactl() ends each line with a newline, which must go before an answer is compared or passed back
// as an argument.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server) GTEST_SKIP() << "PULSE_SERVER is not set; no PulseAudio daemon for this test";
    sound = audio::createPulseSoundSystem(std::string(server));
    ASSERT_TRUE(sound->isAvailable()) << "PulseAudio at " << server << " does not answer";
    savedSink = trimmed(pactl({"get-default-sink"}).output);
    savedSource = trimmed(pactl({"get-default-source"}).output);
  }

  void TearDown() override {
    // Newest first, so a module that builds on an earlier one goes before it. The defaults follow,
    // since unloading a default sink makes the server choose another.
    for (auto it = loadedModules.rbegin(); it != loadedModules.rend(); ++it) pactl({"unload-module", *it});
    // TearDown also runs after a skipped SetUp, when both names are still empty.
    if (!savedSink.empty()) pactl({"set-default-sink", savedSink});
    if (!savedSource.empty()) pactl({"set-default-source", savedSource});
  }

  // Loads a module for this test only; it is unloaded after the test.
  void loadModule(std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    auto r = pactl(args);
    ASSERT_EQ(r.status, 0) << r.output;
    // On success pactl prints the new module's index, which unload-module takes.
    loadedModules.push_back(trimmed(r.output));
  }

  std::optional<audio::SinkInfo> sinkNamed(const std::string& name) {
    for (auto& s : sound->sinks())
      if (s.name == name) return s;
    return std::nullopt;
  }

  audio::SoundSystemPtr sound;
  std::string savedSink, savedSource;
  std::vector<std::string> loadedModules;
};

}  // namespace pivra::test
