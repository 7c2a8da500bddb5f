#pragma once
// The font every screen draws its texts with: the application's Japanese font when the first
// preferred language is Japanese, else the system font. Sizes are device-independent pixels.
//
// The Japanese font file is the setting "japaneseFontFile" (standard user defaults); unset, the
// file NotoSansJP-Regular.otf in the folder "fonts" of the application's data folder
// (<prefix>/share/pivracast, found from the program's folder <prefix>/bin). Without a usable file
// the installed family "Noto Sans CJK JP" stands in, else the system font.

#include <QFont>
#include <QString>
#include <QStringList>

#include <optional>

namespace pivra::views {

class JPFont {
 public:
  // Registers the Japanese font file (start-up); the answer is not needed.
  static void loadJPFont();
  // Registers the fonts of a file for this process, once per file; the family names, nullopt
  // when the file holds no fonts or registration failed, an empty list when they have no names.
  // Any thread.
  static std::optional<QStringList> registerFontFromURL(const QString& path);
  // Main thread (views are built there).
  static QFont getJPFontWithFontSize(double size);
  // The configured font file (may not exist).
  static QString japaneseFontFilePath();
};

}  // namespace pivra::views
