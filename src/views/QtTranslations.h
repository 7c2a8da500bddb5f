#pragma once
// Qt's own texts (the file dialog's "Look in" and "Open", the standard buttons) in the language
// the program's texts are shown in, from Qt's translation catalogues (Debian:
// qt6-translations-l10n). Without the catalogue they stay English, and the log says why. Qt's
// locale follows the same language (a file's kind, sizes and dates as the language writes them),
// keeping the system's where it is of that language already.
//
// Main thread, after the QApplication is made; once per process (later calls do nothing).

#include <QLocale>
#include <QString>

#include <string>

namespace pivra::views {

// The catalogue's locale for one of the program's languages ("ja" -> "ja", "zh-Hans" ->
// "zh_CN"); empty for English, whose texts Qt has built in.
QString qtCatalogueLocale(const std::string& language);

// Qt's locale for one of the program's languages, given the system's: the system's territory
// where it is of that language (en_GB for en), else the language's own (ja_JP, zh_CN, en_US).
QLocale qtLocaleFor(const std::string& language, const QLocale& system);

// Makes qtLocaleFor(LocalizedString's language) Qt's default locale and installs that
// language's catalogue; true when one was installed.
bool installQtTranslations();

}  // namespace pivra::views
