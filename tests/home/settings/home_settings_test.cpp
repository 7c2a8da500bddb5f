// The settings panel's rules and controller over a recording view, a scratch config folder and
// a recording session: the name's typing and commit rules as a table (0, 20 and 21 units, an
// emoji at the cut, blanks, control characters), the first build's defaults, the choice
// controls set from stored values, the edit/commit/close road, the aspect-ratio box, and the
// log-folder button.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "home/settings/HomeSettingController.h"
#include "home/settings/HomeSettings.h"
#include "platform/defaults/defaults.h"
#include "platform/text/text.h"
#include "protocol/scratch_config.h"
#include "support/test_main_loop.h"

namespace pivra::home::settings {
namespace {

// Four bytes in UTF-8 but two units in the count the name rules use, so 19 letters and this emoji
// make 21 units and a cut at 20 falls between its halves.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
// An ASCII letter is one byte and one UTF-16 unit, so n is the length in either count.
std::string units(size_t n) { return std::string(n, 'a'); }

TEST(DeviceNameRules, TypingTable) {
  struct Case {
    const char* name;
    std::string text;
    TypedName after;
  };
  // The expected braces give the kept text and whether the caret goes to the start; the caret
  // position stays at its default because these calls pass none. The limit counts UTF-16 units,
  // not bytes: three Chinese characters and 18 letters are 21 units (27 bytes), so one letter goes
  // and 3 + 17 remain. In the case of the emoji that fits, 18 + 2 fills the 20 units and only the
  // "b" is cut.
  const std::vector<Case> cases{
      {"empty stays empty", "", {"", false}},
      {"one blank empties the field", " ", {"", false}},
      {"a leading blank goes, the caret to the start", " ab", {"ab", true}},
      {"only one of two leading blanks goes", "  ab", {" ab", true}},
      {"20 units stay", units(20), {units(20), false}},
      {"21 units keep 20", units(21), {units(20), false}},
      {"25 pasted units keep 20", units(25), {units(20), false}},
      {"an emoji across the cut goes whole", units(19) + kEmoji, {units(19), false}},
      {"an emoji that fits stays", units(18) + kEmoji + "b", {units(18) + kEmoji, false}},
      {"Chinese counts one unit each", std::string("会议室") + units(18), {std::string("会议室") + units(17), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameAfterTyping(c.text), c.after);
  }
  // With the caret the edit left: a cut keeps it where it was, within the kept text.
  EXPECT_EQ(nameAfterTyping(units(21), 5), (TypedName{units(20), false, 5}));
  // The caret stood at 25, past the kept text, so it is clamped to the new end at 20; the caret at
  // 5 above lies inside the text and is kept.
  EXPECT_EQ(nameAfterTyping(units(25), 25), (TypedName{units(20), false, 20}));
  EXPECT_EQ(nameAfterTyping(" ab", 1), (TypedName{"ab", true})) << "the leading blank's rule puts it at the start";
  EXPECT_EQ(nameAfterTyping("ab", 1), (TypedName{"ab", false})) << "nothing changed, nothing to put";
}

TEST(DeviceNameRules, CommitTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string committed;
  };
  // The order of the commit steps shows in two rows. "Room \n" ends in a blank only once the
  // newline is gone, so control characters go before the trailing blanks. Nineteen letters and "
  // b" are 21 units; the cut to 20 leaves a blank at the end, so blanks have to be trimmed after
  // the cut to give 19.
  const std::vector<Case> cases{
      {"two trailing blanks go", "Room 1  ", "Room 1"},
      {"a name of blanks is the empty name", "   ", ""},
      {"inner blanks stay", "a  b", "a  b"},
      {"control characters go", "Ro\tom\r\n1\x7f", "Room1"},
      {"a blank before a control character at the end goes", "Room \n", "Room"},
      {"21 units keep 20", units(21), units(20)},
      {"an emoji across the cut goes whole", units(19) + kEmoji, units(19)},
      {"a blank at the cut goes", units(19) + " b", units(19)},
      {"0 units", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = committedName(c.text);
    EXPECT_EQ(got, c.committed);
    EXPECT_LE(text::utf16Length(got), kDeviceNameUnits);
    // What is stored is what OPTIONS sends.
    EXPECT_EQ(TCPSocketRequest::nameAsSent(got), got);
  }
  // A name that was never stored falls back to the computer's name, cut to the limit (30 units
  // become 20), while a stored empty name counts as a choice and stays empty.
  EXPECT_EQ(shownName(std::nullopt, units(30)), units(20));
  EXPECT_EQ(shownName(std::string(), "Desk PC"), "");
  EXPECT_EQ(shownName(std::string("Mine"), "Desk PC"), "Mine");
}

// ---- the controller ---------------------------------------------------------------------------

class RecordingView final : public HomeSettingViewPort {
 public:
  // Reads back the same string that setNameText and the fixture's type() write, so the controller
  // sees the field as it last left it or as the user last typed it.
  std::string nameText() const override { return name; }
  void setNameText(const std::string& t) override { name = t; }
  void setNameCaretToStart() override { ++caretToStart; }
  void setNameCaret(size_t position) override { caret = position; }
  void setEditing(bool e) override { editing = e; }
  void focusNameField() override { ++focused; }
  void setNetworkModeStandard(bool s) override { standard = s; }
  void setAspectRatioBox(bool on) override { aspect = on; }
  void setCastInviteAuto(bool a) override { autoAccept = a; }
  void removeFromSuperview() override { ++removed; }

  std::string name;
  std::optional<size_t> caret;
  int caretToStart = 0, focused = 0, removed = 0;
  // Empty until the controller sets them, so a check against true or false also fails when the
  // controller never touched the control.
  std::optional<bool> editing, standard, aspect, autoAccept;
};

class RecordingSession final : public AspectRatioPort {
 public:
  void sendAspectRatio(bool keep) override { sent.push_back(keep); }
  std::vector<bool> sent;
};

class SettingsTest : public ::testing::Test {
 protected:
  // Builds a controller over the shared view, session and store, replacing any earlier one, so a
  // test can put values in the store first and see them picked up. The view and the name callback
  // are in place before setUI, which fills the view's controls.
  std::shared_ptr<HomeSettingController> make() {
    HomeSettingController::Dependencies d;
    d.session = session;
    d.computerName = [] { return std::string("Workstation of a rather long name"); };
    d.logFolder = [this] { return config.dir() / "state" / "pivracast"; };
    d.showFolder = [this](const std::filesystem::path& p) { shown.push_back(p); };
    d.workQueue = work;
    controller = HomeSettingController::create(std::move(d));
    controller->setView(view);
    // Records the name the controller hands out, then passes it back to changeDeviceName, so the
    // announced name and the stored one can be checked apart. The lambda captures the fixture and
    // not the shared pointer; a captured pointer would make the controller own itself and never be
    // freed.
    controller->onClickChangeDeviceName = [this](const std::string& n) {
      committed.push_back(n);
      controller->changeDeviceName(n);
    };
    controller->setUI();
    return controller;
  }
  defaults::Defaults& store() { return defaults::Defaults::standard(); }
  std::optional<std::string> stored(const char* key) {
    // What another process would read from the file.
    defaults::Defaults file(store().path());
    return file.stringForKey(key);
  }
  // The field holds the new text before the controller hears of it, as with a real text control.
  // The controller may rewrite the field in answer, so view->name can differ from the text passed
  // in.
  void type(const std::string& text) {
    view->name = text;
    controller->controlTextDidChange(text);
  }

  // Declared first, so it is constructed before the other members and destroyed after the
  // controller that uses its folder.
  test::ScratchConfig config;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  dispatch::QueuePtr work = dispatch::createSerialQueue("settings.test.work");
  std::shared_ptr<HomeSettingController> controller;
  std::vector<std::string> committed;
  std::vector<std::filesystem::path> shown;
};

TEST_F(SettingsTest, TheFirstBuildStoresTheDefaultsAndShowsThem) {
  make();
  EXPECT_EQ(stored(kNetworkModeKey), "1");
  EXPECT_EQ(stored(kCastInviteModeKey), "1");
  EXPECT_EQ(stored(kKeepAspectRatioKey), "1");
  EXPECT_EQ(stored(kDeviceNameKey), std::nullopt) << "the name is never given a default";
  EXPECT_EQ(view->standard, true);
  EXPECT_EQ(view->aspect, true);
  EXPECT_EQ(view->autoAccept, true);
  EXPECT_EQ(view->editing, false);
  EXPECT_EQ(view->name, "Workstation of a rat") << "the computer's name, cut to 20";
  EXPECT_FALSE(controller->edited());
  EXPECT_EQ(controller->oldName(), std::nullopt);
}

TEST_F(SettingsTest, TheChoiceControlsFollowTheStoredValues) {
  struct Case {
    const char* network;
    const char* aspect;
    const char* invite;
    bool standard, keep, autoAccept;
  };
  // Only "1" turns a choice on: "x" and the empty string read as off. Both are present values, so
  // the first-build defaults do not replace them.
  const std::vector<Case> cases{
      {"0", "0", "0", false, false, false},
      {"1", "0", "1", true, false, true},
      {"0", "1", "0", false, true, false},
      {"x", "", "1", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + c.aspect + c.invite);
    store().setString(kNetworkModeKey, c.network);
    store().setString(kKeepAspectRatioKey, c.aspect);
    store().setString(kCastInviteModeKey, c.invite);
    store().setString(kDeviceNameKey, "");
    *view = RecordingView{};
    make();
    EXPECT_EQ(view->standard, c.standard);
    EXPECT_EQ(view->aspect, c.keep);
    EXPECT_EQ(view->autoAccept, c.autoAccept);
    EXPECT_EQ(controller->aspectRatioOn(), c.keep);
    EXPECT_EQ(view->name, "") << "a stored empty name shows an empty field";
    EXPECT_EQ(stored(kNetworkModeKey), c.network) << "present values are left as they are";
  }
}

TEST_F(SettingsTest, ANameIsEditedCommittedAndStoredAsItIsSent) {
  make();
  // The same control starts and ends an edit: this call opens the field and remembers the shown
  // name, and the next one commits what the field holds.
  controller->clickChangeDeviceName();
  EXPECT_TRUE(controller->edited());
  EXPECT_EQ(view->editing, true);
  EXPECT_EQ(view->focused, 1);
  EXPECT_EQ(controller->oldName(), "Workstation of a rat");
  type("Meeting\tRoom  ");
  controller->clickChangeDeviceName();
  EXPECT_FALSE(controller->edited());
  EXPECT_EQ(view->editing, false);
  EXPECT_EQ(committed, std::vector<std::string>{"MeetingRoom"});
  EXPECT_EQ(stored(kDeviceNameKey), "MeetingRoom");
  EXPECT_EQ(view->name, "MeetingRoom");
  // After a commit the old name is the empty string, not the nullopt of a controller that has
  // never begun an edit.
  EXPECT_EQ(controller->oldName(), "");

  // A field of one blank (pasted "  " keeps one) commits the empty name and shows the
  // computer's name.
  controller->clickChangeDeviceName();
  // Typing removes one leading blank, so " " remains. That is not an empty field, so the commit
  // goes ahead, trims it to "" and stores that, while the field falls back to the computer's name.
  type("  ");
  EXPECT_EQ(view->name, " ");
  EXPECT_EQ(view->caretToStart, 1);
  controller->clickChangeDeviceName();
  EXPECT_EQ(stored(kDeviceNameKey), "");
  EXPECT_EQ(view->name, "Workstation of a rat");
}

TEST_F(SettingsTest, AnEmptyFieldCannotBeCommittedAndEnterIsOnlyConsumedWithText) {
  make();
  controller->clickChangeDeviceName();
  type(" ");
  EXPECT_EQ(view->name, "");
  EXPECT_FALSE(controller->doCommandBySelector("insertNewline:"));
  // With the field empty this click commits nothing and leaves the edit open, but it does replace
  // the remembered old name with "".
  controller->clickChangeDeviceName();
  EXPECT_TRUE(controller->edited()) << "still editing";
  EXPECT_EQ(controller->oldName(), "");
  EXPECT_TRUE(committed.empty());
  type("X");
  EXPECT_TRUE(controller->doCommandBySelector("insertNewline:"));
  EXPECT_FALSE(controller->doCommandBySelector("cancelOperation:"));
  EXPECT_TRUE(committed.empty()) << "Enter commits nothing";
}

TEST_F(SettingsTest, TheCloseControlPutsTheOldNameBackAndStoresItAgain) {
  store().setString(kDeviceNameKey, "First");
  make();
  controller->clickChangeDeviceName();
  type("Second");
  // Closing during an edit drops "Second": the remembered "First" goes back into the field and
  // through the commit callback, so it is stored once more.
  controller->clickhiddenView();
  EXPECT_EQ(view->removed, 1);
  EXPECT_FALSE(controller->edited());
  EXPECT_EQ(view->name, "First");
  EXPECT_EQ(committed, std::vector<std::string>{"First"});
  EXPECT_EQ(stored(kDeviceNameKey), "First");

  // An edit begun on an empty field commits what was typed.
  controller->clickChangeDeviceName();
  type("");
  controller->clickChangeDeviceName();  // empty: editing, old name ""
  type("Third ");
  // The old name is now "", so there is nothing to put back, and closing commits the typed text by
  // the usual rules: "Third " loses its blank.
  controller->clickhiddenView();
  EXPECT_EQ(stored(kDeviceNameKey), "Third");
  EXPECT_EQ(view->removed, 2);
}

TEST_F(SettingsTest, TheAspectRatioBoxSendsWhatItShows) {
  make();
  ASSERT_EQ(view->aspect, true);
  controller->clickAspectRatioBtn();
  EXPECT_EQ(view->aspect, false);
  EXPECT_EQ(stored(kKeepAspectRatioKey), "0");
  controller->clickAspectRatioBtn();
  EXPECT_EQ(view->aspect, true);
  EXPECT_EQ(stored(kKeepAspectRatioKey), "1");
  // off -> "do not keep" (byte 11 = 0), on -> "keep" (byte 11 = 1)
  EXPECT_EQ(session->sent, (std::vector<bool>{false, true}));
}

TEST_F(SettingsTest, TheModeButtonsStoreTheirChoice) {
  make();
  controller->clickNetworkModeBtn(0);
  EXPECT_EQ(view->standard, false);
  EXPECT_EQ(stored(kNetworkModeKey), "0");
  controller->clickNetworkModeBtn(1);
  EXPECT_EQ(stored(kNetworkModeKey), "1");
  // An argument other than 1 counts as off: 7 is stored as "0", not as "7".
  controller->clickCastInviteBtn(7);
  EXPECT_EQ(view->autoAccept, false);
  EXPECT_EQ(stored(kCastInviteModeKey), "0");
  controller->clickCastInviteBtn(1);
  EXPECT_EQ(view->autoAccept, true);
  EXPECT_EQ(stored(kCastInviteModeKey), "1");
  int about = 0;
  controller->updateBlock = [&] { ++about; };
  controller->clickAbout();
  EXPECT_EQ(about, 1);
}

TEST_F(SettingsTest, TheLogsButtonShowsTheLogFolderOffTheMainQueue) {
  make();
  controller->clickLogs();
  EXPECT_TRUE(shown.empty()) << "posted, not at once";
  ASSERT_TRUE(test::runUntil([&] {
    // The queue is serial, so this empty block returns only after the blocks queued before it have
    // run; shown is then read after the worker's push_back and not during it.
    work->sync([] {});
    return !shown.empty();
  }));
  EXPECT_EQ(shown, std::vector<std::filesystem::path>{config.dir() / "state" / "pivracast"});
  EXPECT_TRUE(std::filesystem::is_directory(shown[0]));
}

}  // namespace
}  // namespace pivra::home::settings
