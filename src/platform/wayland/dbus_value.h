#pragma once
// D-Bus values as plain data, so the portal's and the compositor's replies (dictionaries of
// variants, arrays of structs) can be read without walking sd-bus messages at every use site.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pivra::wayland {

struct DbusValue;
using DbusArray = std::vector<DbusValue>;            // arrays and structs
using DbusDict = std::map<std::string, DbusValue>;   // a{s?} (a{sv}: the variants unwrapped)

struct DbusValue {
  // Integers of every width are kept as int64 (unsigned 64-bit values above INT64_MAX wrap);
  // strings, object paths and signatures as strings; variants are unwrapped.
  std::variant<std::monostate, bool, int64_t, double, std::string, DbusArray, DbusDict> v;

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  std::optional<int64_t> integer() const;
  std::optional<bool> boolean() const;
  std::optional<double> number() const;  // doubles and integers
  std::optional<std::string> string() const;
  const DbusArray* array() const { return std::get_if<DbusArray>(&v); }
  const DbusDict* dict() const { return std::get_if<DbusDict>(&v); }
  // A member of a dictionary value; null when absent or not a dictionary.
  const DbusValue* get(const std::string& key) const;
  // Element i of an array or struct; null when out of range.
  const DbusValue* at(size_t i) const;
};

// Reads the next complete value of `m` (any type); nullopt on a malformed message. Arrays are
// bounded (a peer cannot make us allocate without limit).
std::optional<DbusValue> readDbusValue(sd_bus_message* m);
// Every remaining value of the message, in order.
std::optional<DbusArray> readDbusValues(sd_bus_message* m);

// a{sv} with the kinds of values the portal's options take.
struct DbusOption {
  std::string key;
  std::variant<bool, uint32_t, std::string> value;
};
int appendOptions(sd_bus_message* m, const std::vector<DbusOption>& options);

}  // namespace pivra::wayland
