// The Qt-free parts of the shared views: text lookup and tables, preferred languages, font
// choice, the views' geometry and the overlay interface's fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/capture_sink.h"
#include "views/core/FontChoice.h"
#include "views/core/LocalizedString.h"
#include "views/core/OverlayService.h"
#include "views/core/PreferredLanguages.h"
#include "views/core/ViewGeometry.h"

using namespace pivra::views;
using namespace std::chrono_literals;

namespace {

// ---- lookup ---------------------------------------------------------------------------------

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default table also holds a legacy key, which the lookup must never answer from.
    tables.setTable("en", "Localizable",
                    {{"home_connect", "WRONG default"}, {"turnOn", "Turn on"}, {"Home_connect", "case"}});
    // The legacy name sits in this table too, so a lookup that picks the right table but forgets
    // to translate the key gives itself away by answering "WRONG new".
    tables.setTable("en", "LocalizableNew", {{"PivraCast_Page1_Connect", "Connect"}, {"home_connect", "WRONG new"}});
    tables.setTable("ja", "Localizable", {{"turnOn", "オンにする"}});
    tables.setTable("ja", "LocalizableNew", {{"PivraCast_Page1_Connect", "接続"}});
  }
  // A new fixture is built for each test, so a table replaced in one test does not reach the next.
  StringsTables tables;
};

// "Connect" is stored under PivraCast_Page1_Connect alone, so this answer proves both steps: the
// legacy key was translated, and the translated key was looked up in LocalizableNew.
TEST_F(LookupTest, LegacyKeyIsAnsweredFromLocalizableNewUnderItsNewKeyOnly) {
  EXPECT_EQ(localizedString(tables, "en", "home_connect"), "Connect");
  EXPECT_EQ(localizedString(tables, "ja", "home_connect"), "接続");
}

TEST_F(LookupTest, OtherKeysComeFromTheDefaultTable) {
  EXPECT_EQ(localizedString(tables, "en", "turnOn"), "Turn on");
  EXPECT_EQ(localizedString(tables, "ja", "turnOn"), "オンにする");
  // Differs from a legacy key in case only: not a legacy key.
  EXPECT_EQ(localizedString(tables, "en", "Home_connect"), "case");
}

TEST_F(LookupTest, MissingTextsAnswerTheKeyLookedUp) {
  // A legacy key whose new key is missing shows the new key; another key shows itself.
  EXPECT_EQ(localizedString(tables, "en", "home_deviceList"), "PivraCast_Page1_DeviceList");
  EXPECT_EQ(localizedString(tables, "en", "no_such_key"), "no_such_key");
  // The fixture has no table at all for "fr". An unknown language still ends in the key itself,
  // not in a failure or an empty text.
  EXPECT_EQ(localizedString(tables, "fr", "no_such_key"), "no_such_key");
}

TEST_F(LookupTest, TextMissingInTheLanguageFallsBackToEnglish) {
  // setTable replaces the whole table and does not merge: the empty map takes "turnOn" away from
  // Japanese, which leaves the English text as the next source.
  tables.setTable("ja", "Localizable", {});
  EXPECT_EQ(localizedString(tables, "ja", "turnOn"), "Turn on");
}

TEST(LegacyKeys, TableHasUniqueLegacyKeysAndTheListedPairs) {
  std::set<std::string_view> legacy;
  for (const auto& pair : kLegacyLocalizationKeys) {
    EXPECT_TRUE(legacy.insert(pair.legacyKey).second) << pair.legacyKey;
    // rfind with start position 0 can match at index 0 only, so a result of 0 means that the new
    // key begins with the prefix.
    EXPECT_EQ(pair.newKey.rfind("PivraCast_", 0), 0u) << pair.newKey;
  }
  // Duplicates were refused by the set, so this counts distinct legacy keys. A row added to or
  // taken from the table needs this number changed as well.
  EXPECT_EQ(legacy.size(), 44u);
  // Rows whose two keys differ in wording are used as listed.
  EXPECT_EQ(newKeyForLegacyKey("home_title"), "PivraCast_Page1_PleaseConfirm");
  EXPECT_EQ(newKeyForLegacyKey("screencast_window"), "PivraCast_Page4_Desktop");
  EXPECT_EQ(newKeyForLegacyKey("file_uploaded_failed"), "PivraCast_MsgBox_textTitle_wifiError");
  // Matching is by exact case. nullopt is the sign that a key is not a legacy one and belongs to
  // the default table.
  EXPECT_EQ(newKeyForLegacyKey("Home_title"), std::nullopt);
  EXPECT_EQ(newKeyForLegacyKey("turnOn"), std::nullopt);
}

// One good object, then three kinds of refusal: a value that is a number, an array at the top
// level, and JSON that breaks off in the middle.
TEST(StringsTablesJson, RejectsWhatIsNotAnObjectOfTexts) {
  StringsTables t;
  EXPECT_TRUE(t.loadJson("en", "x", R"({"a": "b"})"));
  EXPECT_FALSE(t.loadJson("en", "y", R"({"a": 1})"));
  EXPECT_FALSE(t.loadJson("en", "z", R"(["a"])"));
  EXPECT_FALSE(t.loadJson("en", "w", R"({"a": )"));
  EXPECT_NE(t.find("en", "x", "a"), nullptr);
  // A refused load leaves no table behind, not even an empty one, so callers can tell "not loaded"
  // from "loaded without texts".
  EXPECT_EQ(t.table("en", "y"), nullptr);
}

// The list is walked in order and the first entry with a shipped match wins: fr-FR has none, so
// ja-JP gives "ja". A region is dropped to find a match, and zh-Hant-TW settles for zh-Hans, the
// one Chinese that is shipped. "jam" must not match "ja" merely because it starts with the same
// letters. When nothing matches, or the list is empty, the answer is English.
TEST(ChooseLanguage, FirstPreferredLanguageThatIsShipped) {
  const std::vector<std::string> shipped = {"en", "ja", "zh-Hans"};
  struct Case {
    std::vector<std::string> preferred;
    std::string chosen;
  } cases[] = {
      {{"ja-JP"}, "ja"},
      {{"ja"}, "ja"},
      {{"zh-Hans-CN"}, "zh-Hans"},
      {{"zh-Hant-TW"}, "zh-Hans"},
      {{"fr-FR", "ja-JP"}, "ja"},
      {{"en-GB", "ja"}, "en"},
      {{"jam"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLanguage(c.preferred, shipped), c.chosen) << c.preferred.size();
}

// ---- the shipped tables ---------------------------------------------------------------------

// Keys the screens look up (also those whose screens live in other folders).
const char* const kKeysLookedUp[] = {
    // permission window
    "permissionSettings", "permissionPrompt", "enterMonitoringPermission", "turnOn", "enterPermissionPrompt",
    "screenRecordingPermission", "screenPermissionPrompt", "microphonePermission", "micPermissionPrompt", "reboot",
    "haveAuthorized",
    // discovery, window picker, casting screen
    "connect_error_tips", "选择应用", "screencast_bigScreen", "screencast_computer", "screencast_window",
    "screencast_display", "screencast_app", "screencast_Projecting",
    // connected screen, overlays, file push
    "screencast_connected", "screencast_disconnect", "screencast_reverse", "workCast", "等待授权......", "请求被拒绝",
    "请求超时", "接收端已禁用此功能", "home_notwork", "home_cancel", "邀请您投屏", "接受", "拒绝", "uploading",
    "uploadCancel", "uploadProgress", "uploaded", "file_uploaded_failed",
    // update panels
    "setting_newVersion", "setting_Updating", "下载中", "setting_CurrentlyLatestVersion", "setting_determine",
    "setting_newVersionFound", "setting_update", "setting_cancel", "下载失败",
    // home window and its panels
    "tips_max_connect_count", "知道了", "home_inputCode_title", "home_inputCode_text", "home_connect", "home_title",
    "home_enter_tips", "home_deviceList", "home_noDevice", "home_noDevice_reason", "home_noDevice_look", "noNetwork",
    "setUp", "setting_deviceName", "setting_projectionQuality", "setting_standardMode", "setting_weakNetworkMode",
    "setting_scaleSettings", "setting_keepAspectRatio", "投屏邀请", "自动接受", "需要授权", "setting_about",
    "setting_detectUpdates", "检查更新中", "检查更新失败", "setting_logs",
};

// Every LocalizedString / LocalizedQString call with a literal key in the sources.
std::set<std::string> keysInSources() {
  std::set<std::string> keys;
  // Group 1 is the text between the quotes. The \s* also matches line breaks, so a call whose key
  // stands on the next line is found. A key passed in a variable is not, which is why the
  // hand-written list above is needed as well.
  const std::regex call(R"re(Localized(?:Q)?String\(\s*(?:u8)?"([^"]+)")re");
  // With an error code, a source folder that cannot be opened gives an end iterator instead of an
  // exception. The result is then an empty set, and the test below still has the other two key
  // lists to check.
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(PIVRA_SOURCE_DIR "/src", ec)) {
    std::error_code fileEc;
    if (!entry.is_regular_file(fileEc)) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    // The file is read whole, not line by line, so that the pattern can match across line breaks.
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) keys.insert((*it)[1]);
  }
  return keys;
}

// The tests below walk whatever languages() returns, so a language that dropped out of the build
// would go unnoticed there. Naming the three here catches that.
TEST(ShippedTables, EnglishSimplifiedChineseAndJapaneseAreShippedWithBothTables) {
  const auto& t = shippedStringsTables();
  for (const char* lang : {"en", "zh-Hans", "ja"}) {
    EXPECT_NE(t.table(lang, kDefaultTable), nullptr) << lang;
    EXPECT_NE(t.table(lang, kLocalizableNewTable), nullptr) << lang;
  }
}

TEST(ShippedTables, EveryKeyLookedUpHasATextInEveryShippedLanguage) {
  const auto& t = shippedStringsTables();
  // Three sources are merged, and the set removes the overlaps: the hand-written list, the literal
  // keys found in the sources, and the legacy keys.
  std::set<std::string> keys(std::begin(kKeysLookedUp), std::end(kKeysLookedUp));
  for (const auto& k : keysInSources()) keys.insert(k);
  for (const auto& pair : kLegacyLocalizationKeys) keys.insert(std::string(pair.legacyKey));
  for (const auto& lang : t.languages()) {
    for (const auto& key : keys) {
      // The choice of table and key is repeated here with find() because localizedString would
      // hide a gap: it falls back to the English text and then to the key. An empty text counts as
      // missing too.
      auto newKey = newKeyForLegacyKey(key);
      const auto* text = t.find(lang, newKey ? kLocalizableNewTable : kDefaultTable, newKey ? *newKey : key);
      EXPECT_TRUE(text && !text->empty()) << lang << ": no text for " << key;
    }
  }
}

// The reverse of the test above: there each key needs a text, here each text needs a key that can
// reach it. A text left in LocalizableNew after its row was removed from the key list fails here.
TEST(ShippedTables, TablesHoldOnlyKeysTheLookupReaches) {
  // A legacy key in the default table would never be shown: its text belongs under the new key.
  const auto& t = shippedStringsTables();
  for (const auto& lang : t.languages()) {
    for (const auto& [key, _] : *t.table(lang, kDefaultTable))
      EXPECT_EQ(newKeyForLegacyKey(key), std::nullopt) << lang << ": legacy key " << key << " in the default table";
    std::set<std::string_view> newKeys;
    for (const auto& pair : kLegacyLocalizationKeys) newKeys.insert(pair.newKey);
    for (const auto& [key, _] : *t.table(lang, kLocalizableNewTable))
      EXPECT_TRUE(newKeys.count(key)) << lang << ": " << key << " is no new key";
  }
}

// The check is for the bare character, so a harmless-looking "50%" or an escaped "%%" fails as
// well. A percent sign has to come from the caller's format, not from the text.
TEST(ShippedTables, NoTextCanActAsAFormat) {
  // Callers put texts into formats; a conversion in a text would be read as one.
  for (const auto& lang : shippedStringsTables().languages())
    for (const auto table : {kDefaultTable, kLocalizableNewTable})
      for (const auto& [key, text] : *shippedStringsTables().table(lang, table))
        EXPECT_EQ(text.find('%'), std::string::npos) << lang << " " << key << ": " << text;
}

TEST(ShippedTables, CastSourceAndSoundTitlesDifferInEveryLanguage) {
  // Choices are recognised by their title, so no two may read alike.
  const char* titles[] = {"screencast_window", "screencast_display", "screencast_app", "screencast_computer",
                          "screencast_bigScreen"};
  // The set starts afresh for each language, because only titles shown together must differ; two
  // languages may share a title. The texts come through localizedString, so they are compared as a
  // user would read them, fallback included.
  for (const auto& lang : shippedStringsTables().languages()) {
    std::set<std::string> seen;
    for (const char* key : titles)
      EXPECT_TRUE(seen.insert(localizedString(shippedStringsTables(), lang, key)).second) << lang << " " << key;
  }
}

// ---- preferred languages --------------------------------------------------------------------

TEST(PreferredLanguages, LocaleNamesBecomeLanguageTags) {
  // The encoding and the modifier are cut off and "_" becomes "-": en_US.UTF-8@euro gives en-US.
  // Chinese gains a script from its region, Hans for CN and Hant for TW, unless the name already
  // carries one. The language part is lowercased while the region keeps its case, so EN_gb gives
  // en-gb. C and POSIX name no language and give an empty tag.
  struct Case {
    const char* locale;
    const char* tag;
  } cases[] = {
      {"ja_JP.UTF-8", "ja-JP"}, {"ja", "ja"},          {"en_US.UTF-8@euro", "en-US"}, {"zh_CN.UTF-8", "zh-Hans-CN"},
      {"zh_TW", "zh-Hant-TW"},  {"C", ""},             {"POSIX", ""},                 {"C.UTF-8", ""},
      {"", ""},                 {"zh-Hans", "zh-Hans"}, {"EN_gb", "en-gb"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageTagFromLocale(c.locale), c.tag) << c.locale;
}

TEST(PreferredLanguages, LanguageListFirstThenTheFirstSetLocaleVariable) {
  std::map<std::string, std::string> env;
  // The reader stands between the function and the process environment, so the test changes no
  // real variable. It answers nullopt for an unset variable and "" for an empty one; the last step
  // below needs that difference.
  auto reader = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(preferredLanguagesFrom(reader).empty());
  // The variables are added from the weakest to the strongest, and each new one must override
  // those already set: LANG, then LC_MESSAGES, then LC_ALL.
  env["LANG"] = "en_US.UTF-8";
  EXPECT_EQ(preferredLanguagesFrom(reader), std::vector<std::string>{"en-US"});
  env["LC_MESSAGES"] = "ja_JP.UTF-8";
  EXPECT_EQ(preferredLanguagesFrom(reader), std::vector<std::string>{"ja-JP"});
  env["LC_ALL"] = "zh_CN.UTF-8";
  EXPECT_EQ(preferredLanguagesFrom(reader), std::vector<std::string>{"zh-Hans-CN"});
  // LANGUAGE is a list split at colons. The empty entry and "C" give no tag and are dropped, and
  // the language of the winning locale variable, here LC_ALL, is appended at the end.
  env["LANGUAGE"] = "ja:en_GB::C";
  EXPECT_EQ(preferredLanguagesFrom(reader), (std::vector<std::string>{"ja", "en-GB", "zh-Hans-CN"}));
  // With LC_ALL passed over, LC_MESSAGES supplies the last entry. "ja" and "ja-JP" both stay,
  // since they are different tags.
  env["LC_ALL"] = "";  // empty counts as unset
  EXPECT_EQ(preferredLanguagesFrom(reader), (std::vector<std::string>{"ja", "en-GB", "ja-JP"}));
}

TEST(PreferredLanguages, TestsCanFixTheList) {
  setPreferredLanguagesForTesting(std::vector<std::string>{"ja-JP", "en"});
  EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"ja-JP", "en"}));
  // The fixed list is shared by the whole process, so it is lifted again before other tests run.
  setPreferredLanguagesForTesting(std::nullopt);
}

// ---- fonts ----------------------------------------------------------------------------------

TEST(FontChoice, OnlyAFirstLanguageOfJapaneseAsksForTheJapaneseFont) {
  // The first entry alone decides, so Japanese in second place is not enough. "jam" guards against
  // a plain prefix comparison, and the Chinese rows against treating every CJK language alike.
  struct Case {
    std::vector<std::string> languages;
    bool japanese;
  } cases[] = {
      {{"ja-JP"}, true}, {{"ja"}, true},         {{"ja-JP", "en"}, true}, {{"en-US"}, false},
      {{"zh-Hans"}, false}, {{"zh-Hans-CN"}, false}, {{"jam"}, false}, {{"en", "ja"}, false}, {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prefersJapaneseFont(c.languages), c.japanese) << (c.languages.empty() ? "" : c.languages[0]);
}

// The first flag decides whether a Japanese font is wanted at all; when it is false the other two
// are ignored. The second makes the application's own font win, and the third matters only when
// that font is not there.
TEST(FontChoice, JapaneseFallsBackToTheCjkFamilyThenTheSystemFont) {
  EXPECT_EQ(chooseFontSource(true, true, true), FontSource::ApplicationFont);
  EXPECT_EQ(chooseFontSource(true, true, false), FontSource::ApplicationFont);
  EXPECT_EQ(chooseFontSource(true, false, true), FontSource::CjkFamily);
  EXPECT_EQ(chooseFontSource(true, false, false), FontSource::System);
  EXPECT_EQ(chooseFontSource(false, true, true), FontSource::System);
}

TEST(FontRegistration, EachFileIsRegisteredOnceEvenFromManyThreads) {
  FontRegistrationCache cache;
  std::atomic<int> calls{0};
  auto registrar = [&](const std::filesystem::path&) -> std::optional<std::vector<std::string>> {
    ++calls;
    // The pause keeps the first registration running while the other threads arrive. A cache that
    // looked up and registered without making them wait would call the registrar more than once.
    std::this_thread::sleep_for(5ms);
    return std::vector<std::string>{"Noto Sans JP"};
  };
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto names = cache.registerOnce("/fonts/a.otf", registrar);
      // Counting right answers shows that the threads that came late also received the names, not
      // an empty result from a registration still in progress.
      if (names && *names == std::vector<std::string>{"Noto Sans JP"}) ++right;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(right.load(), 8);
  // The cache is keyed by path, so another file runs the registrar again and the count goes from 1
  // to 2.
  cache.registerOnce("/fonts/b.otf", registrar);
  EXPECT_EQ(calls.load(), 2);
}

TEST(FontRegistration, FailuresAndNamelessFontsAreNotKept) {
  FontRegistrationCache cache;
  int calls = 0;
  std::optional<std::vector<std::string>> answer;  // first: failure
  // The registrar captures the answer by reference, so each step below changes what the next call
  // reports. The calls run: failure (1), empty list (2), "X" (3), and a last one served from the
  // cache, which leaves the count at 3.
  auto registrar = [&](const std::filesystem::path&) {
    ++calls;
    return answer;
  };
  EXPECT_EQ(cache.registerOnce("/f.otf", registrar), std::nullopt);
  answer = std::vector<std::string>{};
  EXPECT_EQ(cache.registerOnce("/f.otf", registrar), std::vector<std::string>{});
  EXPECT_FALSE(cache.contains("/f.otf"));
  answer = std::vector<std::string>{"X"};
  EXPECT_EQ(cache.registerOnce("/f.otf", registrar), std::vector<std::string>{"X"});
  EXPECT_EQ(cache.registerOnce("/f.otf", registrar), std::vector<std::string>{"X"});
  EXPECT_EQ(calls, 3);
}

// ---- geometry -------------------------------------------------------------------------------

TEST(Geometry, LoadingBoxIsCentredAndTheImageSitsInsideIt) {
  // Centring keeps half pixels: (500 - 71) / 2 = 214.5 and (400 - 71) / 2 = 164.5.
  EXPECT_EQ(loadingBoxFrame(500, 400), (Rect{214.5, 164.5, 71, 71}));
  EXPECT_EQ(loadingImageFrame(), (Rect{18, 18, 34, 34}));
  // Turned to the widgets' top-left origin the image is 19 from the box's top (71 - 18 - 34).
  EXPECT_EQ(flipToTopLeft(loadingImageFrame(), 71), (Rect{18, 19, 34, 34}));
  // A centred box has equal space above and below, so the flip leaves it in place: 400 - 164.5 -
  // 71 = 164.5. The next line shows a box that does move: 100 - 20 - 40 = 40. Flipping twice
  // restores the original.
  EXPECT_EQ(flipToTopLeft(loadingBoxFrame(500, 400), 400), (Rect{214.5, 164.5, 71, 71}));
  EXPECT_EQ(flipToTopLeft(Rect{10, 20, 30, 40}, 100), (Rect{10, 40, 30, 40}));
  EXPECT_EQ(flipToTopLeft(flipToTopLeft(Rect{1, 2, 3, 4}, 50), 50), (Rect{1, 2, 3, 4}));
}

TEST(Geometry, TheImageTurnsTwoAndAHalfTimesASecondForFortySeconds) {
  EXPECT_TRUE(loadingIsTurning(0s));
  EXPECT_TRUE(loadingIsTurning(39s));
  // The end is exclusive: at exactly 40 s the image is already at rest.
  EXPECT_FALSE(loadingIsTurning(40s));
  EXPECT_FALSE(loadingIsTurning(60s));
  EXPECT_DOUBLE_EQ(loadingRotation(0s), 0);
  // The angle is in radians: 2.5 turns a second for 0.1 s is 0.25 turn, about 1.571. At 200 ms it
  // is half a turn, which is pi.
  EXPECT_NEAR(loadingRotation(100ms), 2.5 * 2 * M_PI * 0.1, 1e-4);  // a quarter turn
  EXPECT_NEAR(loadingRotation(200ms), M_PI, 1e-4);
  EXPECT_DOUBLE_EQ(loadingRotation(60s), 0);  // at rest, in its first position
}

// The frame is the text size plus padding, 10 in width and 4 in height. For this view that gives
// 40 x 18 at y = 70 + 10 = 80, with its middle at x = 120.
TEST(Geometry, TooltipSitsTenBelowAndCentredUnderItsView) {
  Rect related{100, 50, 40, 20};
  Rect f = hoverFrame(related, 30, 14);
  EXPECT_DOUBLE_EQ(f.y, related.maxY() + 10);
  EXPECT_DOUBLE_EQ(f.x + f.width / 2, related.x + related.width / 2);
  EXPECT_DOUBLE_EQ(f.width, 30 + 10);
  EXPECT_DOUBLE_EQ(f.height, 14 + 4);
}

// In the first case 30 - 18 leaves 12, so y moves by 6, from 3 to 9. In the third the space comes
// from the bounds, (38 - 18) / 2 = 10, giving y = 12; the drawing rect's own height of 34 would
// have given 10.
TEST(Geometry, VerticalCellsCentreTheCellHeightInTheFreeSpace) {
  // Drawing rect taller than the cell: shrunk to it and moved up by half the difference.
  EXPECT_EQ(verticalTextFieldDrawingRect({2, 3, 100, 30}, 18), (Rect{2, 9, 100, 18}));
  // Not taller: unchanged.
  EXPECT_EQ(verticalTextFieldDrawingRect({2, 3, 100, 18}, 18), (Rect{2, 3, 100, 18}));
  // The centred cell measures the free height from the bounds, not the drawing rect.
  EXPECT_EQ(verticallyCenteredDrawingRect({0, 0, 100, 38}, {2, 2, 96, 34}, 18), (Rect{2, 12, 96, 18}));
  // The drawing rect is lower than the cell and is not stretched to fit it: it keeps its height of
  // 14.
  EXPECT_EQ(verticallyCenteredDrawingRect({0, 0, 100, 18}, {2, 2, 96, 14}, 18), (Rect{2, 2, 96, 14}));
}

// The resulting height is the frame's height less two insets, not the font height: 31 - 2 * 7 = 17
// in the second case. The width stays the same, so the right edge moves by 8 together with the
// left one.
TEST(Geometry, CentredFieldMovesTheTextRightAndInsetsItVertically) {
  // 30 high, font bounding height 15.2 -> 16: inset 7 at top and bottom, 8 to the right.
  EXPECT_EQ(adjustedFrameToVerticallyCenterText({10, 5, 200, 30}, 15.2), (Rect{18, 12, 200, 16}));
  // Odd free space rounds the inset down.
  EXPECT_EQ(adjustedFrameToVerticallyCenterText({0, 0, 50, 31}, 16), (Rect{8, 7, 50, 17}));
  // Without a font (f = 0) the inset is half the height.
  EXPECT_EQ(adjustedFrameToVerticallyCenterText({0, 0, 50, 20}, 0), (Rect{8, 10, 50, 0}));
}

// ---- overlay interface ----------------------------------------------------------------------

struct RecordingOverlay : OverlayService {
  // One list for all methods, with the text behind a prefix, lets a single comparison check the
  // order of the calls and their arguments.
  std::vector<std::string> calls;
  LoadingFinishBlock block;
  void showLoading(LoadingFinishBlock b) override {
    calls.push_back("show");
    // The block is stored and not run, so a test can see that it arrived.
    block = std::move(b);
  }
  void hideLoading() override { calls.push_back("hide"); }
  void showErrorMessage(const std::string& t) override { calls.push_back("error:" + t); }
  void showInfoMessage(const std::string& t) override { calls.push_back("info:" + t); }
};

// With nothing installed overlayService() still gives an object to call, so callers need no null
// check. The loading block is dropped without being called, so nobody may rely on it to go on.
TEST(OverlayServiceTest, WithoutViewsCallsOnlyLogAndDropTheBlock) {
  pivra::test::CaptureSink sink;
  bool called = false;
  overlayService()->showLoading([&](bool) { called = true; });
  overlayService()->hideLoading();
  // The log says that a toast was not shown but leaves out its text, since a message may carry
  // something private.
  overlayService()->showErrorMessage("password: hunter2");
  EXPECT_FALSE(called);
  EXPECT_TRUE(sink.contains("loading overlay not shown"));
  EXPECT_TRUE(sink.contains("error toast not shown"));
  EXPECT_FALSE(sink.contains("hunter2"));
}

TEST(OverlayServiceTest, AnInstalledServiceGetsEveryCallUntilRemoved) {
  auto rec = std::make_shared<RecordingOverlay>();
  setOverlayService(rec);
  overlayService()->showLoading([](bool) {});
  overlayService()->hideLoading();
  overlayService()->showErrorMessage("a");
  overlayService()->showInfoMessage("b");
  // Removing the service brings back the fallback, so "c" below does not reach the recorder. The
  // test holds its own shared_ptr, which keeps the recorder alive for the checks after its
  // removal.
  setOverlayService(nullptr);
  overlayService()->showInfoMessage("c");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"show", "hide", "error:a", "info:b"}));
  EXPECT_TRUE(rec->block);
}

}  // namespace
