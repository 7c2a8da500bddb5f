#pragma once
// The update service's answer and the dotted-version comparison, without any transport.
//
// The reply is a JSON object whose "list" holds version records; only the first is read:
// "versionName" (the offered version), "downUrl" (the file to download) and "describe" (the
// release notes, "_" standing for a line break). Every value is peer text: it is shown as
// plain text and never used as a format.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pivra::update {

using OptionalText = std::optional<std::string>;

// Called once with: whether a newer version is offered, the version, the download address and
// the release notes (each possibly none).
using VersionInfoBlock = std::function<void(bool newer, const OptionalText& version, const OptionalText& downloadUrl,
                                            const OptionalText& describe)>;

// 1 when `a` is the greater, -1 when `b` is, 0 when equal. Components are split at every "."
// (an empty component counts 0); each counts as the decimal number at its start after white
// space and an optional sign (0 when it starts with none); the shorter is padded with 0s. None
// is below every text; two nones are equal.
int64_t compareVersionTo(const OptionalText& a, const OptionalText& b);

struct VersionRecord {
  OptionalText versionName;
  OptionalText downUrl;
  OptionalText describe;  // with every "_" turned into a line feed
};

// The first record of a reply, or nothing when the reply is not an object or its "list" is
// missing, not an array or empty. A record that is not an object reads as one without keys; a
// key that is missing or not text gives none.
std::optional<VersionRecord> firstVersionRecord(const std::optional<nlohmann::json>& reply);

}  // namespace pivra::update
