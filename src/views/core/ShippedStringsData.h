#pragma once
// The strings tables of resources/strings/, compiled in by the build (generated source).
#include <cstddef>

namespace pivra::views {

struct EmbeddedStringsTable {
  const char* language;
  const char* table;
  const char* json;
};
extern const EmbeddedStringsTable kEmbeddedStringsTables[];
extern const size_t kEmbeddedStringsTableCount;

}  // namespace pivra::views
