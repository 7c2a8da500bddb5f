// The version check at start and the about panel's update controls over a recording update
// controller and about panel: the four start cases, the two result states of the about panel,
// the button's check and download, the download's progress display, and checks and downloads
// that fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/settings/HomeVersionCheck.h"

namespace pivra::home::settings {
namespace {

// Drives HomeVersionCheck by hand: a version request or a button click leaves its callbacks in
// RecordingUpdate, and the test then runs them through answer(), fail(), progress or failure. The
// effects are read back from the call log of RecordingUpdate and from the texts and display list
// of RecordingAbout. A query has to come before answer() or fail(), and a download before progress
// or failure, because those calls fill the callbacks. The fixture leaves the about panel
// unattached, so a test that needs it calls setAboutView first.
class RecordingUpdate final : public HomeUpdatePort {
 public:
  // Answers nothing by itself, so a test can look at the state while a check is still running. A
  // second query replaces the callbacks of the first.
  void getVersionUpdateInfo(update::VersionInfoBlock block, update::VersionCheckFailureBlock failed) override {
    ++queries;
    pending = std::move(block);
    pendingFailure = std::move(failed);
  }
  void showNewVersionOverHome() override { log.push_back("card over home"); }
  void setUpdateVersionType(update::UpdateVersionType t) override { log.push_back("type " + std::to_string(t)); }
  bool downloadLatestVersion(const std::string& url, update::DownloadProgressBlock p,
                             update::DownloadFailureBlock f) override {
    log.push_back("download " + url);
    progress = std::move(p);
    failure = std::move(f);
    return true;
  }
  void answer(bool newer, update::OptionalText version, update::OptionalText url, update::OptionalText notes) {
    // Moved out before the call, so a query started from inside the callback can store its own
    // block without overwriting the one that is running.
    auto b = std::move(pending);
    b(newer, version, url, notes);
  }
  void fail() {
    auto f = std::move(pendingFailure);
    f("unreachable");
  }
  int queries = 0;
  update::VersionInfoBlock pending;
  update::VersionCheckFailureBlock pendingFailure;
  update::DownloadProgressBlock progress;
  update::DownloadFailureBlock failure;
  std::vector<std::string> log;
};

// Keeps the last value of the texts and the whole history of the displays. The two result calls
// leave notice alone, so a notice that becomes empty was cleared through showNotice.
class RecordingAbout final : public HomeAboutViewPort {
 public:
  void showNewerVersion(const std::string& t, const std::string& n, const std::string& b) override {
    state = "newer";
    title = t;
    notes = n;
    button = b;
  }
  void showLatestVersion(const std::string& n, const std::string& b) override {
    state = "latest";
    note = n;
    button = b;
  }
  // Follows state, so a test can put the panel in a result by writing state directly, without an
  // answer.
  bool newerVersionShown() const override { return state == "newer"; }
  void setUpdateButtonTitle(const std::string& t) override { button = t; }
  void showDownload(const update::DownloadDisplayState& s) override { displays.push_back(s); }
  void showNotice(const std::string& text) override { notice = text; }

  std::string state = "none", title, notes, note, button, notice;
  std::vector<update::DownloadDisplayState> displays;
};

class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HomeVersionCheck::Dependencies d;
    d.update = update;
    // The brackets mark what was looked up by key: in "<setting_newVersionFound> V2.1" the " V2.1"
    // was added outside the lookup. The expected texts thus depend on no language.
    d.localized = [](std::string_view k) { return "<" + std::string(k) + ">"; };
    check = HomeVersionCheck::create(d);
  }
  std::shared_ptr<RecordingUpdate> update = std::make_shared<RecordingUpdate>();
  std::shared_ptr<RecordingAbout> about = std::make_shared<RecordingAbout>();
  std::shared_ptr<HomeVersionCheck> check;
};

TEST_F(VersionCheckTest, AtStartOnlyANewerVersionShowsTheCardOverTheWindow) {
  struct Case {
    const char* name;
    bool newer;
    update::OptionalText version;
    const char* shown;
  };
  const std::vector<Case> cases{
      {"newer", true, "2.0", "card over home"},
      {"the same version", false, "1.0.0", "type 0"},
      {"no server (failed query)", false, std::nullopt, "type 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one check and one log; without this the second case would still hold the
    // first one's entry.
    update->log.clear();
    check->reuqestVersionUpdate();
    update->answer(c.newer, c.version, std::string("https://h/f.deb"), std::string("notes"));
    // Comparing the whole log also rules out a second call, such as the card together with a type.
    EXPECT_EQ(update->log, std::vector<std::string>{c.shown});
  }
  EXPECT_EQ(check->downUrl(), std::nullopt) << "kept only for the about panel";
}

TEST_F(VersionCheckTest, OnceTheAboutPanelExistsEveryAnswerGoesToIt) {
  check->setAboutView(about);
  check->reuqestVersionUpdate();
  // The % sequences would be changed if the notes were ever used as a format string.
  update->answer(true, std::string("2.1"), std::string("https://h/a.deb"), std::string("Fixes\n%@ %n"));
  EXPECT_TRUE(update->log.empty()) << "no card over the window";
  EXPECT_EQ(about->state, "newer");
  EXPECT_EQ(about->title, "<setting_newVersionFound> V2.1");
  EXPECT_EQ(about->notes, "Fixes\n%@ %n") << "peer text as it came";
  EXPECT_EQ(about->button, "<setting_update>");
  EXPECT_EQ(check->downUrl(), "https://h/a.deb");

  check->reuqestVersionUpdate();
  update->answer(false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(about->state, "latest");
  EXPECT_EQ(about->note, "<setting_CurrentlyLatestVersion>");
  EXPECT_EQ(about->button, "<setting_detectUpdates>");
  EXPECT_EQ(check->downUrl(), "https://h/a.deb") << "kept";
}

TEST_F(VersionCheckTest, TheButtonDownloadsOnlyWhileANewerVersionIsShownAndAlwaysChecksAgain) {
  check->setAboutView(about);
  // Set without an answer, so the check has no download address yet and the panel shows no newer
  // version.
  about->state = "latest";
  check->clickUpdateVersion();
  EXPECT_TRUE(update->log.empty()) << "no download";
  EXPECT_EQ(about->button, "<检查更新中>");
  EXPECT_EQ(update->queries, 1);
  update->answer(true, std::string("3.0"), std::string("https://h/b.deb"), std::string(""));
  EXPECT_EQ(about->button, "<setting_update>");

  check->clickUpdateVersion();
  EXPECT_EQ(update->log, std::vector<std::string>{"download https://h/b.deb"});
  EXPECT_EQ(about->button, "<检查更新中>");
  // The second click did both: it started the download and sent a new query, which is still
  // unanswered here.
  EXPECT_EQ(update->queries, 2);
}

TEST_F(VersionCheckTest, TheProgressDisplayShowsZeroFirstThenOneDecimalAndGoesAt100) {
  check->setAboutView(about);
  check->reuqestVersionUpdate();
  update->answer(true, std::string("3.0"), std::string("https://h/b.deb"), std::string(""));
  check->clickUpdateVersion();
  ASSERT_TRUE(update->progress);
  for (double p : {12.0, 37.5, 100.0}) update->progress(p, 4096);
  // One display per report; the assertion also guards the indexing below.
  ASSERT_EQ(about->displays.size(), 3u);
  EXPECT_EQ(about->displays[0], (update::DownloadDisplayState{true, "<下载中>  0%", 0}));
  // The last field is not the percentage: 91.5 goes with 37.5, a ratio of 2.44.
  EXPECT_EQ(about->displays[1], (update::DownloadDisplayState{true, "<下载中>  37.5%", 91.5}));
  EXPECT_FALSE(about->displays[2].shown);
  // A later report makes the display anew.
  update->progress(5, 4096);
  // The reported 5 reads as 0%, since the first report only opens the display, as 12 did above.
  EXPECT_EQ(about->displays.back(), (update::DownloadDisplayState{true, "<下载中>  0%", 0}));
}

}  // namespace
}  // namespace pivra::home::settings

namespace pivra::home::settings {
namespace {

TEST_F(VersionCheckTest, AFailedCheckIsNoLatestVersionAndThePanelKeepsWhatItShows) {
  // At start, without the about panel: nothing at all.
  check->reuqestVersionUpdate();
  update->fail();
  // Differs from an answer without a version, which logs "type 0" when no panel is attached.
  EXPECT_TRUE(update->log.empty());

  check->setAboutView(about);
  // Nothing shown yet: the button comes back, the note says why.
  check->clickUpdateVersion();
  EXPECT_EQ(about->button, "<检查更新中>");
  update->fail();
  EXPECT_EQ(about->state, "none");
  EXPECT_EQ(about->button, "<setting_detectUpdates>");
  EXPECT_EQ(about->notice, "<检查更新失败>");

  // A newer version shown: it stays, with its button, through a failed re-check.
  check->reuqestVersionUpdate();
  update->answer(true, std::string("3.0"), std::string("https://h/b.deb"), std::string("notes"));
  EXPECT_EQ(about->notice, "") << "an answer clears the note";
  // With a newer version shown this click also starts a download; the fail() below ends only the
  // check.
  check->clickUpdateVersion();
  update->fail();
  EXPECT_EQ(about->state, "newer");
  EXPECT_EQ(about->title, "<setting_newVersionFound> V3.0");
  // The button's title returns to the one that suits the result still shown, not to the plain
  // check title of the first failure.
  EXPECT_EQ(about->button, "<setting_update>");
  EXPECT_EQ(about->notice, "<检查更新失败>");
  EXPECT_EQ(check->downUrl(), "https://h/b.deb");

  // The latest version shown: it stays too.
  check->reuqestVersionUpdate();
  update->answer(false, std::string("1.0"), std::nullopt, std::nullopt);
  check->clickUpdateVersion();
  update->fail();
  EXPECT_EQ(about->state, "latest");
  EXPECT_EQ(about->button, "<setting_detectUpdates>");
  EXPECT_EQ(about->notice, "<检查更新失败>");
}

TEST_F(VersionCheckTest, AFailedDownloadTakesTheDisplayAwayAndSaysSo) {
  check->setAboutView(about);
  check->reuqestVersionUpdate();
  update->answer(true, std::string("3.0"), std::string("https://h/b.deb"), std::string(""));
  check->clickUpdateVersion();
  // Answers the check that the click started, leaving just the download open for the reports
  // below.
  update->answer(true, std::string("3.0"), std::string("https://h/b.deb"), std::string(""));
  update->progress(12, 4096);
  update->progress(37.5, 4096);
  ASSERT_TRUE(update->failure);
  update->failure(/*cancelled=*/false);
  EXPECT_FALSE(about->displays.back().shown) << "the display goes";
  EXPECT_EQ(about->notice, "<下载失败>");
  // The answer of a later check leaves the download's note; a new download clears it.
  check->reuqestVersionUpdate();
  update->answer(true, std::string("3.0"), std::string("https://h/b.deb"), std::string(""));
  // Unlike the note of a failed check, which an answer clears.
  EXPECT_EQ(about->notice, "<下载失败>");
  check->clickUpdateVersion();
  EXPECT_EQ(about->notice, "");
  // The click stored the new download's callbacks, so this report and the cancel below belong to
  // it, and the display starts from 0% again.
  update->progress(5, 4096);
  EXPECT_EQ(about->displays.back(), (update::DownloadDisplayState{true, "<下载中>  0%", 0}));
  update->failure(/*cancelled=*/true);
  EXPECT_FALSE(about->displays.back().shown);
  EXPECT_EQ(about->notice, "") << "a cancel is no failure to tell";
}

}  // namespace
}  // namespace pivra::home::settings
