/*
 * Parses the embedded tables once, at the first call, into a read-only set shared by later
 * callers; a table that fails to load is logged and skipped while the others still load.
 */
#include "views/core/LocalizedString.h"
#include "views/core/ShippedStringsData.h"

#include "platform/log/log.h"

namespace pivra::views {

const StringsTables& shippedStringsTables() {
  static const StringsTables tables = [] {
    StringsTables t;
    for (size_t i = 0; i < kEmbeddedStringsTableCount; ++i) {
      const auto& e = kEmbeddedStringsTables[i];
      if (!t.loadJson(e.language, e.table, e.json)) LOG_ERROR("strings table {}/{} does not parse", e.language, e.table);
    }
    return t;
  }();
  return tables;
}

}  // namespace pivra::views
