#include "views/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "platform/log/log.h"
#include "views/core/LocalizedString.h"

namespace pivra::views {

QString qtCatalogueLocale(const std::string& language) {
  if (language.empty() || language == kDevelopmentLanguage) return {};
  // Qt names its Chinese catalogues by region, Simplified Chinese as mainland China's.
  if (language == "zh-Hans") return QStringLiteral("zh_CN");
  return QString::fromStdString(language).replace(QLatin1Char('-'), QLatin1Char('_'));
}

QLocale qtLocaleFor(const std::string& language, const QLocale& system) {
  const QLocale wanted = language == "zh-Hans"              ? QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China)
                         : language.empty() || language == kDevelopmentLanguage ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                                                : QLocale(QString::fromStdString(language));
  // The system's own territory where it speaks the language, with Qt's data for it: the system
  // locale's object takes its dates from LC_TIME, which may be C's beside LANGUAGE=ja.
  if (system.language() == wanted.language() &&
      (wanted.language() != QLocale::Chinese || system.script() == QLocale::SimplifiedChineseScript))
    return QLocale(system.language(), system.script(), system.territory());
  return wanted;
}

bool installQtTranslations() {
  static const bool installed = [] {
    const QLocale qtLocale = qtLocaleFor(currentLanguage(), QLocale::system());
    QLocale::setDefault(qtLocale);
    LOG_INFO("Qt's locale: {} (the system's: {})", qtLocale.name().toStdString(), QLocale::system().name().toStdString());
    const QString locale = qtCatalogueLocale(currentLanguage());
    if (locale.isEmpty() || !QCoreApplication::instance()) return false;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Made once and kept: the application holds only a pointer to it.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_") + locale, folder)) {
      LOG_INFO("Qt's own texts stay English: no qtbase_{} catalogue in {} (qt6-translations-l10n)", locale.toStdString(),
               folder.toStdString());
      delete translator;
      return false;
    }
    QCoreApplication::installTranslator(translator);
    LOG_INFO("Qt's own texts in {}", locale.toStdString());
    return true;
  }();
  return installed;
}

}  // namespace pivra::views
