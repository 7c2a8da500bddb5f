// The screens' font: the Japanese font file for a first language of Japanese, else the
// system font.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>

#include <filesystem>

#include <unistd.h>

#include "platform/defaults/defaults.h"
#include "views/JPFont.h"
#include "views/core/FontChoice.h"
#include "views/core/PreferredLanguages.h"

using namespace pivra;
using namespace pivra::views;

namespace {

// The tests need this font installed at this path, and a system font of another family; the first
// test asserts both.
const QString kTestFont = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");

// Points the settings at an empty folder of the test's own and names a known font file as the
// Japanese font, so the result does not depend on the user's settings.
class JPFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("pivra-font-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The folder is switched before the reload, so that settings are read from the new place and
    // not from the user's.
    defaults::Defaults::setConfigDirForTesting(dir);
    defaults::Defaults::standard().reload();
    // The application's Japanese font stands in as a font the system font is not.
    defaults::Defaults::standard().setString(kJapaneseFontFileSetting, kTestFont.toStdString());
  }
  void TearDown() override {
    setPreferredLanguagesForTesting(std::nullopt);
    // The setting is removed while the test folder is still in force; only then is the override
    // lifted and the folder deleted.
    defaults::Defaults::standard().removeObjectForKey(kJapaneseFontFileSetting);
    defaults::Defaults::setConfigDirForTesting(std::nullopt);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(JPFontTest, JapaneseFirstChoosesTheApplicationFontAnythingElseTheSystemFont) {
  ASSERT_TRUE(QFile::exists(kTestFont));
  const QString system = QGuiApplication::font().family();
  // If the two families were the same, the comparisons below could not tell which font was chosen.
  ASSERT_NE(system, QStringLiteral("DejaVu Sans Mono"));
  struct Case {
    std::vector<std::string> languages;
    bool japanese;
  } cases[] = {{{"ja-JP"}, true}, {{"ja"}, true}, {{"en-US"}, false}, {{"zh-Hans"}, false},
               {{}, false},       {{"en-US", "ja"}, false}};
  for (const auto& c : cases) {
    setPreferredLanguagesForTesting(c.languages);
    for (double size : {12.0, 18.0}) {
      QFont f = JPFont::getJPFontWithFontSize(size);
      EXPECT_EQ(f.family(), c.japanese ? QStringLiteral("DejaVu Sans Mono") : system)
          << (c.languages.empty() ? "(none)" : c.languages[0]);
      // The size is set in pixels, not points, so it does not vary with the screen's resolution.
      EXPECT_EQ(f.pixelSize(), int(size));
    }
  }
}

TEST_F(JPFontTest, AFileIsRegisteredOnceAndAMissingOneFallsBack) {
  auto first = JPFont::registerFontFromURL(kTestFont);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->contains(QStringLiteral("DejaVu Sans Mono")));
  // The second call for the same path must give the same families as the first.
  EXPECT_EQ(JPFont::registerFontFromURL(kTestFont), first);
  EXPECT_EQ(JPFont::registerFontFromURL(QStringLiteral("/nonexistent/NotoSansJP-Regular.otf")), std::nullopt);

  // The setting now names a missing file, so the font has to come from the fallbacks, although the
  // test font was registered just before.
  defaults::Defaults::standard().setString(kJapaneseFontFileSetting, "/nonexistent/NotoSansJP-Regular.otf");
  setPreferredLanguagesForTesting(std::vector<std::string>{"ja-JP"});
  QFont f = JPFont::getJPFontWithFontSize(14);
  // Whether the CJK family is installed depends on the machine, so the expected family is worked
  // out here instead of being fixed.
  const bool cjk = QFontDatabase::families().contains(QString::fromLatin1(kCjkFallbackFamily));
  EXPECT_EQ(f.family(), cjk ? QString::fromLatin1(kCjkFallbackFamily) : QGuiApplication::font().family());
  EXPECT_EQ(f.pixelSize(), 14);
  JPFont::loadJPFont();  // logs, does not fail
}

TEST_F(JPFontTest, UnsetSettingLooksInTheDataFolderBesideTheProgramsFolder) {
  // SetUp has set a font file, which would win; removing it brings out the default path.
  defaults::Defaults::standard().removeObjectForKey(kJapaneseFontFileSetting);
  // <prefix>/bin/program reads <prefix>/share/pivracast/fonts/, written without "..".
  const QString prefix = QFileInfo(QCoreApplication::applicationDirPath()).absolutePath();
  // For a program in /opt/app/bin the prefix is /opt/app: absolutePath() gives the folder that
  // holds the "bin" entry. The file itself need not exist, as only the path is compared.
  EXPECT_EQ(JPFont::japaneseFontFilePath(), prefix + QStringLiteral("/share/pivracast/fonts/NotoSansJP-Regular.otf"));
}

}  // namespace
