#pragma once
// The update check's settings (standard user defaults), each with its value when unset.
//
//   "updateServiceURL"  scheme and host of the update service        "https://apistore.pivra.com"
//   "updateModelName"   this product's identifier in the query        "pivracast_mac_dunmo"
//   "updatePublicKey"   PEM Ed25519 public key that signs downloads   unset: nothing is opened
//   "updateCAFile"      PEM file of CAs trusted for the update's TLS  unset: the system's store
//   "updateMaxDownloadBytes"  the largest download taken, in bytes     unset (or not above 0): 2 GiB

#include <cstdint>
#include <string>

#include "platform/defaults/defaults.h"

namespace pivra::update {

inline constexpr const char* kUpdateServiceURLKey = "updateServiceURL";
inline constexpr const char* kUpdateModelNameKey = "updateModelName";
inline constexpr const char* kUpdatePublicKeyKey = "updatePublicKey";
inline constexpr const char* kUpdateCAFileKey = "updateCAFile";
inline constexpr const char* kUpdateMaxDownloadBytesKey = "updateMaxDownloadBytes";

inline constexpr const char* kDefaultUpdateServiceURL = "https://apistore.pivra.com";
inline constexpr const char* kDefaultUpdateModelName = "pivracast_mac_dunmo";
inline constexpr const char* kUpdateQueryPath = "/apistore-web/a/softwareRelated/ota";
inline constexpr const char* kUpdateFileType = "5";
inline constexpr int64_t kDefaultUpdateMaxDownloadBytes = int64_t{2} * 1024 * 1024 * 1024;

inline std::string settingOr(const defaults::Defaults& d, const char* key, const char* fallback) {
  auto v = d.stringForKey(key);
  return v && !v->empty() ? *v : std::string(fallback);
}
inline std::string updateServiceURL(const defaults::Defaults& d) {
  std::string url = settingOr(d, kUpdateServiceURLKey, kDefaultUpdateServiceURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
inline std::string updateModelName(const defaults::Defaults& d) {
  return settingOr(d, kUpdateModelNameKey, kDefaultUpdateModelName);
}
inline std::string updatePublicKey(const defaults::Defaults& d) { return settingOr(d, kUpdatePublicKeyKey, ""); }
inline std::string updateCAFile(const defaults::Defaults& d) { return settingOr(d, kUpdateCAFileKey, ""); }
inline int64_t updateMaxDownloadBytes(const defaults::Defaults& d) {
  const int64_t v = d.integerForKey(kUpdateMaxDownloadBytesKey);
  return v > 0 ? v : kDefaultUpdateMaxDownloadBytes;
}

}  // namespace pivra::update
