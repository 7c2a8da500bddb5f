/*
 * Exercises a typed key-value store kept in a JSON file, mostly by writing with one object and
 * reading with a second one on the same path, which stands for a new process. Each test works in
 * its own temporary directory. Other tests put damaged or unfamiliar files in place first and
 * check what is kept, moved aside or logged. The shared standard and group stores take their
 * folder from a process-wide setting, which is pointed back into the temporary directory after
 * each test. Tests that change the umask or the environment put the old value back themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/defaults/defaults.h"
#include "support/capture_sink.h"

namespace fs = std::filesystem;
using namespace pivra::defaults;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed by the time this returns. Existing
// content is replaced.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Keeps only the permission bits. A file that cannot be examined gives 0, which matches none of
// the modes expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters inside t itself, so it needs a writable string, and the
    // name it makes is unique, which keeps parallel runs apart.
    std::string t = (fs::temp_directory_path() / "pivra-defaults-test-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    // Only the path is set; the file does not exist until a test or a store writes it.
    file_ = dir_ / "defaults.json";
  }
  void TearDown() override {
    // Never back to the real folder: a test must not read or move the user's own file.
    Defaults::setConfigDirForTesting(dir_ / "unused");
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup does not count against the test.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path file_;
};

// Every type comes back as the same type and the same value after a new process reads it.
TEST_F(DefaultsTest, EveryTypeRoundTripsExactly) {
  Data allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<uint8_t>(i));
  // Many rows are values that JSON could blur: 1.0 against the integer 1, the string "42" against
  // a number, text that is not UTF-8, and infinities, for which JSON has no number.
  const std::vector<std::pair<std::string, Value>> table = {
      {"empty string", std::string()},
      {"string", std::string("Pivra Cast \xE2\x82\xAC \xF0\x9F\x98\x80 \"quoted\"\n")},
      {"not utf8", std::string("\xFF\xFE raw \x80")},
      {"digits string", std::string("42")},
      {"true", true},
      {"false", false},
      {"zero", int64_t{0}},
      {"minus one", int64_t{-1}},
      {"int max", std::numeric_limits<int64_t>::max()},
      {"int min", std::numeric_limits<int64_t>::min()},
      {"whole double", 1.0},
      {"tenth", 0.1},
      {"huge", 1e300},
      {"tiny", 5e-324},
      {"negative zero", -0.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"minus infinity", -std::numeric_limits<double>::infinity()},
      {"empty data", Data{}},
      {"one byte", Data{0x00}},
      {"two bytes", Data{0xFF, 0x01}},
      {"all bytes", allBytes},
      {"empty array", StringArray{}},
      {"array", StringArray{"a", "", "\xF0\x9F\x98\x80", "\xC3"}},
  };
  {
    Defaults d(file_);
    for (const auto& [k, v] : table) d.setObject(k, v);
    // NaN is kept out of the table because it never equals itself, so the comparison in the loop
    // would fail even for a correct result.
    d.setDouble("nan", std::numeric_limits<double>::quiet_NaN());
  }
  Defaults again(file_);
  for (const auto& [k, v] : table) {
    auto got = again.objectForKey(k);
    ASSERT_TRUE(got.has_value()) << k;
    // The index is the stored type. If 1.0 came back as the integer 1, this check would name the
    // type as the cause.
    EXPECT_EQ(got->index(), v.index()) << k;
    EXPECT_EQ(*got, v) << k;
  }
  // -0.0 == 0.0 is true, so the loop above would not notice a lost sign.
  EXPECT_TRUE(std::signbit(again.doubleForKey("negative zero")));
  EXPECT_TRUE(std::isnan(again.doubleForKey("nan")));
  EXPECT_FALSE(again.hasKey("missing"));
}

// Numbers and booleans convert into each other: 2.9 is cut to 2, true reads as 1, and 1e30 stops
// at the largest int64_t, since a plain cast out of range would be undefined. Strings are not
// parsed, so "12" reads as 0.
TEST_F(DefaultsTest, TypedReadersConvertNumbersOnly) {
  Defaults d(file_);
  d.setDouble("d", 2.9);
  d.setInteger("i", 7);
  d.setBool("b", true);
  d.setString("s", "12");
  d.setDouble("big", 1e30);
  EXPECT_EQ(d.integerForKey("d"), 2);
  EXPECT_DOUBLE_EQ(d.doubleForKey("i"), 7.0);
  EXPECT_TRUE(d.boolForKey("i"));
  EXPECT_EQ(d.integerForKey("b"), 1);
  EXPECT_EQ(d.integerForKey("big"), std::numeric_limits<int64_t>::max());
  // Other types and missing keys give the empty answer.
  EXPECT_EQ(d.integerForKey("s"), 0);
  EXPECT_FALSE(d.boolForKey("s"));
  EXPECT_FALSE(d.stringForKey("i").has_value());
  EXPECT_FALSE(d.dataForKey("s").has_value());
  EXPECT_FALSE(d.stringArrayForKey("s").has_value());
  EXPECT_FALSE(d.stringForKey("missing").has_value());
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_EQ(d.doubleForKey("missing"), 0.0);
  d.removeObjectForKey("i");
  // A second store reads the file while d is still open, so the removal must have reached the disk
  // without a call to synchronize().
  EXPECT_FALSE(Defaults(file_).hasKey("i"));
  EXPECT_TRUE(Defaults(file_).hasKey("d"));
}

// A crash between writing the temporary file and renaming it leaves the temporary file behind
// and the old file whole.
TEST_F(DefaultsTest, ACrashMidWriteKeepsTheOldValue) {
  {
    Defaults d(file_);
    d.setString("networkMode", "old");
  }
  const std::string before = readFile(file_);
  // The leftover has the name pattern of the store's own temporary files and ends in the middle of
  // a value.
  writeFile(fs::path(file_.string() + ".tmp.Ab12Cd"), "{\n  \"networkMode\": {\"type\": \"string\", \"val");
  Defaults d(file_);
  EXPECT_EQ(d.stringForKey("networkMode"), "old");
  // Opening the store must neither take over the leftover nor rewrite the good file.
  EXPECT_EQ(readFile(file_), before);
  d.setString("networkMode", "new");
  EXPECT_EQ(Defaults(file_).stringForKey("networkMode"), "new");
  // No temporary file of a completed write is left.
  int temps = 0;
  // The leftover is not cleaned up, so the right count is 1; a 2 would mean that the write of
  // "new" left its own file behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("defaults.json.tmp.", 0) == 0) ++temps;
  }
  EXPECT_EQ(temps, 1);  // only the leftover of the simulated crash
}

// Each content goes through the same course: the store opens empty, the bad file is moved to a
// numbered name with its bytes unchanged, the log names that file, and the store can be written
// again.
TEST_F(DefaultsTest, ACorruptFileIsKeptAsideAndLogged) {
  struct Case { const char* name; std::string content; };
  const Case cases[] = {
      {"truncated", "{\n  \"a\": {\"type\": \"integer\", \"value\": 4"},
      {"garbage", std::string("\x00\x13garbage\xFF", 11)},
      {"empty", ""},
      {"not an object", "[1, 2, 3]"},
      // 40 KB: loaded, it would be written back by a recursive dump at the next change and
      // overflow the stack there and at every start after.
      {"nested 20,000 deep", "{\"a\": {\"type\": \"later\", \"value\": " + std::string(20000, '[') +
                                 std::string(20000, ']') + "}}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    writeFile(file_, c.content);
    // The capture has to be in place before the store is opened, or the message about the bad file
    // would be missed.
    pivra::test::CaptureSink capture;
    Defaults d(file_);
    EXPECT_FALSE(d.hasKey("a"));
    // Earlier copies stay in the directory, so each case must take the next number instead of
    // overwriting the last copy.
    const fs::path aside = file_.string() + ".corrupt-" + std::to_string(n);
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(readFile(aside), c.content);
    EXPECT_TRUE(capture.contains(aside.string())) << capture.all();
    // Writing afterwards makes a new file and leaves the kept copy alone.
    d.setInteger("a", 5);
    EXPECT_EQ(Defaults(file_).integerForKey("a"), 5);
    EXPECT_EQ(readFile(aside), c.content);
    fs::remove(file_);
  }
}

TEST_F(DefaultsTest, NestingUpToTheLimitIsKept) {
  // Entries of a later version may nest; a few dozen levels are kept and written back.
  const std::string value = std::string(30, '[') + "1" + std::string(30, ']');
  writeFile(file_, "{\"later\": {\"type\": \"tree\", \"value\": " + value + "}}");
  Defaults d(file_);
  // Setting an unrelated key makes the store write the whole file, so the nested value has to
  // survive both reading and writing.
  d.setBool("x", true);
  EXPECT_FALSE(fs::exists(file_.string() + ".corrupt-1"));
  std::string text = readFile(file_);
  // The written file may be indented, with the brackets spread over many lines. Blanks and line
  // breaks are removed before the search; the value itself has none.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }), text.end());
  EXPECT_NE(text.find(value), std::string::npos);
}

// Neither entry can be read: one has an unknown type, the other a known type with a value that
// does not fit. Both must still be in the file after another key is written, and the file must not
// be treated as corrupt.
TEST_F(DefaultsTest, EntriesOfUnknownTypeSurviveAWrite) {
  writeFile(file_, R"({"later": {"type": "set", "value": [1, 2]}, "bad": {"type": "data", "value": "@@@"}})");
  Defaults d(file_);
  EXPECT_FALSE(d.hasKey("later"));
  EXPECT_FALSE(d.dataForKey("bad").has_value());
  d.setBool("x", true);
  const std::string text = readFile(file_);
  EXPECT_NE(text.find("\"set\""), std::string::npos);
  EXPECT_NE(text.find("@@@"), std::string::npos);
  EXPECT_FALSE(fs::exists(file_.string() + ".corrupt-1"));
}

TEST_F(DefaultsTest, GroupFileIsPrivateAndNamedAfterTheGroupId) {
  const fs::path cfg = dir_ / "config" / "pivracast";
  // With an umask of 0 nothing is masked out, so the private modes checked below must come from
  // the store and not from the user's umask.
  const mode_t old = ::umask(0);
  // Neither this folder nor its parent exists yet, so the store has to create both, and both are
  // checked for 0700.
  Defaults::setConfigDirForTesting(cfg);
  Defaults::group().setString("k", "v");
  ::umask(old);
  const fs::path groupFile = cfg / "group-group.com.pivra.cast.json";
  EXPECT_EQ(Defaults::group().path(), groupFile);
  ASSERT_TRUE(fs::exists(groupFile));
  EXPECT_EQ(modeOf(groupFile), 0600u);
  EXPECT_EQ(modeOf(cfg), 0700u);
  EXPECT_EQ(modeOf(cfg.parent_path()), 0700u);
  EXPECT_EQ(Defaults::standard().path(), cfg / "defaults.json");

  // The group id is itself an entry in the standard store. Changing it moves the next group() call
  // to another file, where "k" is unknown.
  Defaults::standard().setString("applicationGroupId", "group.test.other");
  EXPECT_EQ(Defaults::group().path(), cfg / "group-group.test.other.json");
  EXPECT_FALSE(Defaults::group().hasKey("k"));
  // A group id that is not a plain name cannot move the file elsewhere.
  Defaults::standard().setString("applicationGroupId", "../../escape");
  // The refused id leads back to the default group file, so the value written at the start is
  // there again.
  EXPECT_EQ(Defaults::group().path(), groupFile);
  EXPECT_EQ(Defaults::group().stringForKey("k"), "v");
}

// An umask of 0077 would cut 0644 down to 0600 when the file is created, so the full mode shows
// that the store sets it regardless.
TEST_F(DefaultsTest, FileModeIsAppliedWhateverTheUmask) {
  const mode_t old = ::umask(0077);
  {
    Defaults shared(dir_ / "shared.json", 0644);
    shared.setBool("x", true);
  }
  ::umask(old);
  EXPECT_EQ(modeOf(dir_ / "shared.json"), 0644u);
}

TEST_F(DefaultsTest, StandardStoreFollowsXdgConfigHome) {
  const char* was = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  // Without the override the folder comes from the environment, which already points into the
  // temporary directory.
  Defaults::setConfigDirForTesting(std::nullopt);
  EXPECT_EQ(Defaults::standard().path(), dir_ / "pivracast" / "defaults.json");
  EXPECT_EQ(Defaults::group().path(), dir_ / "pivracast" / "group-group.com.pivra.cast.json");
  // The override returns before the variable is restored, so at no moment does the store point at
  // the user's real folder.
  Defaults::setConfigDirForTesting(dir_ / "unused");
  if (previous) ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

// Four threads write 25 keys each and share none, so a lost write shows as a missing key. The
// values tell the threads apart: thread 3 ends with 324.
TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  Defaults d(file_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; d may be a reference since all
    // threads are joined before it goes away.
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 25; ++i) d.setInteger("t" + std::to_string(t) + "." + std::to_string(i), t * 100 + i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(d.synchronize());
  Defaults again(file_);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(again.integerForKey("t" + std::to_string(t) + "." + std::to_string(i)), t * 100 + i);
  }
}

}  // namespace
