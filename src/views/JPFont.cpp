/*
 * Picks the font that screens draw with, for a given pixel size. Each request reads the preferred
 * languages anew, registers the Japanese font file if Japanese is wanted, and lets
 * chooseFontSource decide between that file, the installed CJK family and the application font.
 * Start-up and later requests register through the same process-wide cache, so loadJPFont only
 * does early what the first Japanese request would otherwise do.
 */
#include "views/JPFont.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>

#include "pivra_install_dirs.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "views/core/FontChoice.h"
#include "views/core/PreferredLanguages.h"

namespace pivra::views {
namespace {

// Built on first use. C++ makes the initialisation of a local static thread-safe, which
// registerFontFromURL needs as it may run on any thread.
FontRegistrationCache& cache() {
  static FontRegistrationCache c;
  return c;
}

// Keeps two outcomes apart: nullopt when the file is absent or Qt refuses it, an empty list when
// it loaded but names no family.
std::optional<std::vector<std::string>> registerWithQt(const std::filesystem::path& file) {
  const QString path = QString::fromStdString(file.string());
  if (!QFileInfo::exists(path)) return std::nullopt;
  int id = QFontDatabase::addApplicationFont(path);
  if (id < 0) return std::nullopt;
  std::vector<std::string> names;
  for (const QString& family : QFontDatabase::applicationFontFamilies(id)) names.push_back(family.toStdString());
  // Fonts without names cannot be asked for: nothing stays registered.
  if (names.empty()) QFontDatabase::removeApplicationFont(id);
  return names;
}

bool cjkFamilyInstalled() {
  // Asked once per process, so a family installed while the program runs is not noticed until the
  // next start.
  static const bool installed = QFontDatabase::families().contains(QString::fromLatin1(kCjkFallbackFamily));
  return installed;
}

QFont sized(QFont font, double size) {
  // Qt wants a pixel size above zero: 0.3 rounds to 0 and is raised to 1, while 13.6 becomes 14.
  font.setPixelSize(std::max(1, qRound(size)));
  return font;
}

}  // namespace

QString JPFont::japaneseFontFilePath() {
  // A setting that is present but empty counts as unset and falls through to the default file.
  if (auto configured = defaults::Defaults::standard().stringForKey(kJapaneseFontFileSetting);
      configured && !configured->empty())
    return QString::fromStdString(*configured);
  // The data folder is found from the program's own folder, so an installed tree, a moved one
  // and the build tree (which mirrors the installed layout) each read their own.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/" PIVRA_DATA_DIR_FROM_BINDIR "/fonts/") +
                         QString::fromLatin1(kJapaneseFontFileName));
}

std::optional<QStringList> JPFont::registerFontFromURL(const QString& path) {
  auto names = cache().registerOnce(std::filesystem::path(path.toStdString()), registerWithQt);
  if (!names) return std::nullopt;
  QStringList out;
  for (const auto& n : *names) out << QString::fromStdString(n);
  return out;
}

void JPFont::loadJPFont() {
  const QString path = japaneseFontFilePath();
  auto names = registerFontFromURL(path);
  if (names && !names->isEmpty())
    LOG_INFO("Japanese font file {} registered: {}", path.toStdString(), names->join(QStringLiteral(", ")).toStdString());
  else
    LOG_INFO("Japanese font file {} not registered; {} stands in when installed", path.toStdString(),
             kCjkFallbackFamily);
}

QFont JPFont::getJPFontWithFontSize(double size) {
  const bool japanese = prefersJapaneseFont(preferredLanguages());
  std::optional<QStringList> names;
  if (japanese) names = registerFontFromURL(japaneseFontFilePath());
  // False for nullopt and for an empty list alike. The names->front() below relies on
  // ApplicationFont being chosen only when this is true.
  const bool registered = names && !names->isEmpty();
  // The installed families are looked up only for Japanese, because && stops before the call
  // otherwise.
  switch (chooseFontSource(japanese, registered, japanese && cjkFamilyInstalled())) {
    case FontSource::ApplicationFont:
      return sized(QFont(names->front()), size);
    case FontSource::CjkFamily:
      return sized(QFont(QString::fromLatin1(kCjkFallbackFamily)), size);
    case FontSource::System:
      break;
  }
  return sized(QGuiApplication::font(), size);
}

}  // namespace pivra::views
