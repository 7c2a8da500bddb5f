#pragma once
// Qt's own texts (the file dialog's "Look in" and "Open", the standard buttons) in the language
// the program's texts are shown in, from Qt's translation catalogues (Debian:
// qt6-translations-l10n). Without the catalogue they stay English, and the log says why.
//
// Main thread, after the QApplication is made; once per process (later calls do nothing).

#include <QString>

#include <string>

namespace pivra::views {

// The catalogue's locale for one of the program's languages ("ja" -> "ja", "zh-Hans" ->
// "zh_CN"); empty for English, whose texts Qt has built in.
QString qtCatalogueLocale(const std::string& language);

// Installs the catalogue of LocalizedString's language; true when one was installed.
bool installQtTranslations();

}  // namespace pivra::views
