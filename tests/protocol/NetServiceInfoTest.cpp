/*
 * Checks NetServiceInfo, the record of session state: its starting values, the reset of its
 * control fields, its optional texts, the list of connected addresses and the one shared instance.
 * Creating a record writes to the group defaults, so the fixture redirects them to a scratch
 * folder before a test body runs. Every test but the last works on records of its own and can run
 * in any order. The last one needs the shared instance not to have been made earlier in the
 * process. Two tests use threads and judge the outcome after joining them.
 */
#include "protocol/NetServiceInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/defaults.h"
#include "protocol/scratch_config.h"

namespace pivra {
namespace {

class NetServiceInfoTest : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after the body's locals, so records made there write
  // only to the scratch folder.
  test::ScratchConfig config_;
};

TEST_F(NetServiceInfoTest, CreationDefaults) {
  // The size comes from a callback, here fixed at 1440 x 900, so the cast size expected below does
  // not depend on the machine's display.
  NetServiceInfo info([] { return ScreenSize{1440, 900}; });

  EXPECT_EQ(info.Cseq(), 1);
  EXPECT_EQ(info.PORT_RTSP(), 3056);
  EXPECT_EQ(info.PORT_TCP(), 8899);
  EXPECT_EQ(info.PORT_RTCP(), 38769);
  EXPECT_EQ(info.PORT_CONTROL(), 38767);
  EXPECT_EQ(info.rtspStatusType(), SessionStatusNone);
  EXPECT_EQ(info.rtspReplayStatusType(), 1);
  EXPECT_FALSE(info.is_openVoice());
  EXPECT_EQ(info.castLines(), 1);
  EXPECT_FALSE(info.casting());
  EXPECT_DOUBLE_EQ(info.castWidth(), 1440);
  EXPECT_DOUBLE_EQ(info.castHeight(), 900);
  EXPECT_FALSE(info.MODERATOR_CONTROL_able());
  EXPECT_TRUE(info.connectedIP().empty());
  EXPECT_FALSE(info.isBase());

  // The file-push texts start empty, the session texts missing.
  for (const auto& t : {info.ftpIp(), info.ftpName(), info.ftpPass(), info.ftpPort(), info.ftpPath(), info.openPath()}) {
    EXPECT_EQ(t, "");
  }
  for (const auto& t : {info.serviceIP(), info.deviceName(), info.wifiName(), info.code(), info.ssrc(), info.mainScreen(),
                        info.expandScreen()}) {
    // These texts are optionals: a missing value differs from a stored empty string, so comparing
    // with "" would not be enough.
    EXPECT_FALSE(t.has_value());
  }
  // Everything else starts empty.
  EXPECT_FALSE(info.is_connectRtsp());
  EXPECT_FALSE(info.is_fullScreen());
  EXPECT_FALSE(info.is_openNotation());
  EXPECT_FALSE(info.is_openPPT());
  EXPECT_FALSE(info.is_openDlna());
  EXPECT_FALSE(info.is_openAspectRatio());
  EXPECT_EQ(info.expandByte(), 0);
  EXPECT_DOUBLE_EQ(info.disCastWidth(), 0);
  EXPECT_DOUBLE_EQ(info.disCastHeight(), 0);
  EXPECT_EQ(info.controlstatus(), 0);
  EXPECT_EQ(info.controltype(), 0);
  EXPECT_EQ(info.severControltype(), 0);
  EXPECT_EQ(info.sendControltype(), 0);
  EXPECT_EQ(info.sendControlstatus(), 0);
}

TEST_F(NetServiceInfoTest, NoMainScreenGivesZeroCastSize) {
  NetServiceInfo info;
  EXPECT_DOUBLE_EQ(info.castWidth(), 0);
  EXPECT_DOUBLE_EQ(info.castHeight(), 0);
}

TEST_F(NetServiceInfoTest, CreationWritesTheGroupRtpPortToDisk) {
  auto& group = defaults::Defaults::group();
  // Clears the key and writes that out first, so the 8899 read at the end can only come from
  // creating the record.
  group.removeObjectForKey("replaykit2RtpPort");
  group.synchronize();

  NetServiceInfo info;

  // A second reader of the same file sees the value: it was written out, not only cached.
  defaults::Defaults fromDisk(group.path());
  EXPECT_EQ(fromDisk.integerForKey("replaykit2RtpPort"), 8899);
}

TEST_F(NetServiceInfoTest, ResetModeratorControl) {
  NetServiceInfo fresh;
  fresh.resetMODERATOR_CONTROL();
  EXPECT_EQ(fresh.severControltype(), 0);
  EXPECT_EQ(fresh.controltype(), 0);
  EXPECT_EQ(fresh.controlstatus(), 1);

  NetServiceInfo used;
  // Each of the three fields starts away from its reset value (4, 5 and 0 against 0, 0 and 1), so
  // a reset that skipped one would show. The fresh record cannot prove this for the two types,
  // which are 0 already.
  used.setSeverControltype(4);
  used.setControltype(5);
  used.setControlstatus(0);
  used.setSendControltype(6);
  used.setMODERATOR_CONTROL_able(true);
  used.resetMODERATOR_CONTROL();
  EXPECT_EQ(used.severControltype(), 0);
  EXPECT_EQ(used.controltype(), 0);
  EXPECT_EQ(used.controlstatus(), 1);
  // Only the three fields are reset.
  EXPECT_EQ(used.sendControltype(), 6);
  EXPECT_TRUE(used.MODERATOR_CONTROL_able());
}

// The conversion skips leading blanks, takes an optional sign and stops at the first character
// that is no digit, so "  -42abc" gives -42. Missing, empty or non-numeric text gives 0. Values
// out of range stick at the nearest limit instead of wrapping: 2147483648, one above INT32_MAX,
// gives 2147483647.
TEST_F(NetServiceInfoTest, SsrcIntValueClampsToInt32) {
  struct Case {
    std::optional<std::string> ssrc;
    int32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"1234567", 1234567},
      {"  -42abc", -42},
      {"+7", 7},
      {"abc", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"3000000000", INT32_MAX},
      {"-3000000000", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
  };
  NetServiceInfo info;
  for (const auto& c : cases) {
    info.setSsrc(c.ssrc);
    EXPECT_EQ(info.ssrcIntValue(), c.expected) << c.ssrc.value_or("(nil)");
  }
}

TEST_F(NetServiceInfoTest, NilAndEmptyTextsStayDistinct) {
  NetServiceInfo info;
  info.setCode("");
  ASSERT_TRUE(info.code().has_value());
  EXPECT_EQ(*info.code(), "");
  info.setCode(std::nullopt);
  EXPECT_FALSE(info.code().has_value());
}

TEST_F(NetServiceInfoTest, ConnectedIPKeepsEveryAcceptedAddress) {
  NetServiceInfo info;
  info.appendConnectedIP("192.168.1.20");
  info.appendConnectedIP("192.168.1.20");
  info.appendConnectedIP("192.168.1.30");
  EXPECT_EQ(info.connectedIP(), (std::vector<std::string>{"192.168.1.20", "192.168.1.20", "192.168.1.30"}));
  EXPECT_TRUE(info.connectedIPContains("192.168.1.30"));
  EXPECT_FALSE(info.connectedIPContains("192.168.1.3"));
  info.removeAllConnectedIP();
  EXPECT_FALSE(info.connectedIPContains("192.168.1.20"));
}

// Readers on other threads must see a whole old or whole new text, never a torn one.
TEST_F(NetServiceInfoTest, TextsAndListAreReadWholeWhileWritten) {
  NetServiceInfo info;
  // The two texts differ in both length and letter, so a read mixing them equals neither and is
  // counted as bad.
  const std::string a(4096, 'a');
  const std::string b(100, 'b');
  // Set before any thread starts, because the readers count a missing text as bad too.
  info.setSsrc(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};

  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      info.setSsrc(i % 2 ? b : a);
      info.appendConnectedIP("10.0.0." + std::to_string(i % 250));
      // Clearing every 100 rounds makes readers meet a shrinking list as well as a growing one,
      // and keeps it at 100 entries or fewer.
      if (i % 100 == 0) info.removeAllConnectedIP();
    }
    // Set after the last write, so the readers keep reading for as long as the writer runs; they
    // leave their loops only on this flag.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto s = info.ssrc();
        if (!s || (*s != a && *s != b)) ++bad;
        for (const auto& ip : info.connectedIP()) {
          if (ip.rfind("10.0.0.", 0) != 0) ++bad;
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Runs first use from many threads at once; only this test touches the shared record.
TEST_F(NetServiceInfoTest, SharedManagerIsMadeOnceWithTheInstalledScreen) {
  // Must come before the first sharedManager() call. The fractional width also shows that sizes
  // are not rounded to whole numbers.
  NetServiceInfo::setMainScreenSizeProvider([] { return ScreenSize{1366.4, 768}; });
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own slot and no lock is needed; the index
  // is captured by value because the loop goes on changing it.
  std::vector<NetServiceInfo*> seen(8, nullptr);
  // Holds the threads back until all eight have been created, so that their first calls overlap as
  // closely as possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = &NetServiceInfo::sharedManager();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_DOUBLE_EQ(NetServiceInfo::sharedManager().castWidth(), 1366.4);
  EXPECT_DOUBLE_EQ(NetServiceInfo::sharedManager().castHeight(), 768);
  // Takes the provider out again so that it does not outlast this test.
  NetServiceInfo::setMainScreenSizeProvider({});
}

}  // namespace
}  // namespace pivra
