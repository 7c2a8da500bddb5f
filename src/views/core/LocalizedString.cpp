/*
 * Turns a text key into the text to show. LocalizedString() passes the shipped tables and
 * currentLanguage() to localizedString(), which maps a legacy key to its new name and table, then
 * tries the language, then English, then gives back the key. StringsTables nests its maps by
 * language, table name and key; it has no lock, so filling must be finished before threads share
 * it. The language is fixed at first use, so a later change of preferences does not reach it.
 */
#include "views/core/LocalizedString.h"

#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "views/core/PreferredLanguages.h"

namespace pivra::views {

// The count 44 is repeated in the header's declaration, so adding or removing a pair changes both.
// Were the count larger than the list, the spare entries would hold empty views and an empty key
// would match them.
const std::array<LegacyKeyPair, 44> kLegacyLocalizationKeys = {{
    {"home_title", "PivraCast_Page1_PleaseConfirm"},
    {"home_connect", "PivraCast_Page1_Connect"},
    {"home_deviceList", "PivraCast_Page1_DeviceList"},
    {"home_enter_tips", "PivraCast_Page1_textPleaseInput"},
    {"home_noDevice", "PivraCast_Page1_labelCantFind"},
    {"home_noDevice_look", "PivraCast_Page1_labelSeeReason"},
    {"home_inputCode_text", "PivraCast_InputTPM_textInputTPM"},
    {"home_cancel", "PivraCast_ExitCasting_btnCancelExitCasting"},
    {"setUp", "PivraCast_ExitCasting_btnSetting"},
    {"setting_deviceName", "PivraCast_Settings_Page1_groupName"},
    {"setting_projectionQuality", "PivraCast_Settings_Page1_CastQuality"},
    {"setting_standardMode", "PivraCast_Settings_Page1_NetworkAdapted"},
    {"setting_weakNetworkMode", "PivraCast_Settings_Page1_NetworkBad"},
    {"setting_keepAspectRatio", "PivraCast_Settings_Page1_checkKeepRatio"},
    {"setting_about", "PivraCast_Settings_Page1_textAbout"},
    {"setting_newVersionFound", "PivraCast_Settings_Update_FindNew"},
    {"setting_update", "PivraCast_Settings_Update_UpdateNow"},
    {"setting_newVersion", "PivraCast_Settings_Update_ReleaseNew"},
    {"setting_cancel", "PivraCast_Settings_Update_Cancel"},
    {"setting_Updating", "PivraCast_Settings_Update_Doing"},
    {"setting_CurrentlyLatestVersion", "PivraCast_Settings_Update_AlreadyNew"},
    {"setting_determine", "PivraCast_Settings_Update_Confirm"},
    {"setting_detectUpdates", "PivraCast_Settings_About_btnCheckUpdate"},
    {"screencast_title", "PivraCast_Page3_chooseCastType"},
    {"screencast", "PivraCast_Page3_textPushStream"},
    {"screencast_window", "PivraCast_Page4_Desktop"},
    {"screencast_display", "PivraCast_Page4_ExScreen"},
    {"screencast_reverse", "PivraCast_Page4_textBtnCastReverse"},
    {"screencast_sure", "PivraCast_Page3_btnConfirm"},
    {"screencast_connected", "PivraCast_Page4_textConnected"},
    {"screencast_disconnect", "PivraCast_Page3_btnDisconnect"},
    {"screencast_Projecting", "PivraCast_Page5_Casting"},
    {"screencast_computer", "PivraCast_PopMenu_PC"},
    {"screencast_bigScreen", "PivraCast_PopMenu_Screen"},
    {"screencast_app", "PivraCast_Page4_App"},
    {"screencast_pause", "PivraCast_TrayMenu_pauseCastAction"},
    {"screencast_continue", "PivraCast_TrayMenu_continueCastAction"},
    {"screencast_stop", "PivraCast_TrayMenu_stopCastAction"},
    {"tips_max_connect_count", "PivraCast_MsgBox_textBody_ServerMax"},
    {"tips_main_connect_fail", "PivraCast_MsgBox_textBody_wifiError"},
    {"tips_connecting", "PivraCast_Page1_Connecting"},
    {"noNetwork", "PivraCast_Page1_NoNetwork"},
    {"uploading", "PivraCast_MsgBox_textBody_Uploading"},
    {"file_uploaded_failed", "PivraCast_MsgBox_textTitle_wifiError"},
}};

// Scans in order, so the first of two equal legacy keys would win. The view returned points at a
// string literal and stays valid for the whole run.
std::optional<std::string_view> newKeyForLegacyKey(std::string_view key) {
  for (const auto& pair : kLegacyLocalizationKeys)
    if (pair.legacyKey == key) return pair.newKey;
  return std::nullopt;
}

// Replaces a whole table rather than merging into it; text pointers that find() gave out earlier
// for the same language and table then dangle.
void StringsTables::setTable(std::string language, std::string table, Table texts) {
  tables_[std::move(language)][std::move(table)] = std::move(texts);
}

bool StringsTables::loadJson(std::string language, std::string table, std::string_view json) {
  auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  // Texts are gathered here first, so a non-string value found halfway leaves tables_ untouched.
  Table texts;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) return false;
    texts.emplace(it.key(), it.value().get<std::string>());
  }
  setTable(std::move(language), std::move(table), std::move(texts));
  return true;
}

const StringsTables::Table* StringsTables::table(std::string_view language, std::string_view table) const {
  // The maps compare with std::less<>, which lets a string_view be looked up without building a
  // std::string.
  auto lang = tables_.find(language);
  if (lang == tables_.end()) return nullptr;
  auto t = lang->second.find(table);
  return t == lang->second.end() ? nullptr : &t->second;
}

const std::string* StringsTables::find(std::string_view language, std::string_view tableName,
                                       std::string_view key) const {
  const Table* t = table(language, tableName);
  if (!t) return nullptr;
  auto it = t->find(key);
  return it == t->end() ? nullptr : &it->second;
}

std::vector<std::string> StringsTables::languages() const {
  std::vector<std::string> out;
  for (const auto& [lang, _] : tables_) out.push_back(lang);
  return out;
}

// Preference order outweighs closeness of match: with "fr-CA" then "ja" preferred and fr and ja
// available, the first tag already yields "fr". English is returned even when the available list
// lacks it.
std::string chooseLanguage(const std::vector<std::string>& preferred, const std::vector<std::string>& available) {
  auto has = [&](std::string_view l) {
    for (const auto& a : available)
      if (a == l) return true;
    return false;
  };
  for (const auto& tag : preferred) {
    if (has(tag)) return tag;
    // For a tag with no hyphen find gives npos, and substr keeps the whole tag. "zh-Hant-TW" is
    // cut to "zh" here and so ends at "zh-Hans" when that is available.
    std::string_view primary = std::string_view(tag).substr(0, tag.find('-'));
    // Chinese of either script reads the Simplified table rather than English.
    if (primary == "zh" && has("zh-Hans")) return "zh-Hans";
    if (has(primary)) return std::string(primary);
  }
  return std::string(kDevelopmentLanguage);
}

std::string filledIn(std::string t, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    // The search resumes behind the inserted value, so a value that holds its own mark, such as
    // "{n}" for n, does not loop forever.
    for (size_t at = t.find(mark); at != std::string::npos; at = t.find(mark, at + value.size()))
      t.replace(at, mark.size(), value);
  }
  return t;
}

std::string localizedString(const StringsTables& tables, std::string_view language, std::string_view key) {
  std::string_view lookupKey = key;
  std::string_view tableName = kDefaultTable;
  // A legacy key is looked up in the new table alone; its old name is not tried in the default
  // table when the text is missing.
  if (auto newKey = newKeyForLegacyKey(key)) {
    lookupKey = *newKey;
    tableName = kLocalizableNewTable;
  }
  if (const auto* text = tables.find(language, tableName, lookupKey)) return *text;
  // A text the chosen language lacks is shown in English rather than as its key.
  if (language != kDevelopmentLanguage)
    if (const auto* text = tables.find(kDevelopmentLanguage, tableName, lookupKey)) return *text;
  return std::string(lookupKey);
}

const std::string& currentLanguage() {
  // Initialising a function-local static is thread-safe and happens once, so the choice is logged
  // once and the returned reference stays valid.
  static const std::string language = [] {
    auto lang = chooseLanguage(preferredLanguages(), shippedStringsTables().languages());
    LOG_INFO("texts in language {}", lang);
    return lang;
  }();
  return language;
}

std::string LocalizedString(std::string_view key) {
  return localizedString(shippedStringsTables(), currentLanguage(), key);
}

}  // namespace pivra::views
