/*
 * Turns the unread part of an sd-bus message into a tree of DbusValue, and writes option lists the
 * other way. The public readers start readValue at depth 0; it reads basic types itself and hands
 * containers to readContainer, which calls back into it for the members. Reading moves the
 * message's own cursor, so values come in message order and a failed read leaves the cursor
 * partway. The accessors then look into the finished tree, where a value of another type gives
 * nullopt or null instead of an exception.
 */
#include "platform/wayland/dbus_value.h"

namespace pivra::wayland {

namespace {

// 65536 entries for each container, not for the whole message: nested containers count on their
// own.
constexpr size_t kMaxElements = 1 << 16;
// The outermost value has depth 0, so a value at depth 33 is refused; this bounds the recursion on
// the stack.
constexpr int kMaxDepth = 32;

std::optional<DbusValue> readValue(sd_bus_message* m, int depth);

// Enters the container, reads to its end and leaves it, so the cursor stands behind it for the
// caller. When a member fails, the container stays entered and the message is not fit for further
// reading.
std::optional<DbusValue> readContainer(sd_bus_message* m, char type, const char* contents, int depth) {
  if (sd_bus_message_enter_container(m, type, contents) <= 0) return std::nullopt;
  DbusValue out;
  if (type == SD_BUS_TYPE_VARIANT) {
    auto inner = readValue(m, depth + 1);
    if (!inner) return std::nullopt;
    // The variant leaves no layer of its own: a variant holding the int32 5 becomes the plain
    // integer 5. It still uses up one level of depth.
    out = std::move(*inner);
  } else if (type == SD_BUS_TYPE_ARRAY && contents && contents[0] == '{') {
    DbusDict dict;
    while (true) {
      char et = 0;
      const char* ec = nullptr;
      if (sd_bus_message_peek_type(m, &et, &ec) <= 0) break;
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, ec) <= 0) return std::nullopt;
      auto key = readValue(m, depth + 1);
      auto value = readValue(m, depth + 1);
      if (!key || !value) return std::nullopt;
      // The entry must be left before the next peek can see the entry after it.
      if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
      if (dict.size() >= kMaxElements) return std::nullopt;
      std::string k;
      if (auto s = key->string()) {
        k = *s;
      } else if (auto i = key->integer()) {
        // Integer keys become decimal text, so the entry with key 7 is found by get("7").
        k = std::to_string(*i);
      }
      // A repeated key keeps its last value.
      dict[k] = std::move(*value);
    }
    out.v = std::move(dict);
  } else {
    // Structs come here too, so members of different types stand side by side and are found by
    // position. An empty array gives an empty DbusArray, not a null value.
    DbusArray arr;
    while (true) {
      char et = 0;
      if (sd_bus_message_peek_type(m, &et, nullptr) <= 0) break;
      if (arr.size() >= kMaxElements) return std::nullopt;
      auto e = readValue(m, depth + 1);
      if (!e) return std::nullopt;
      arr.push_back(std::move(*e));
    }
    out.v = std::move(arr);
  }
  if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return out;
}

std::optional<DbusValue> readValue(sd_bus_message* m, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  char type = 0;
  const char* contents = nullptr;
  // A peek of 0 means nothing is left at this level, so asking for one value too many gives
  // nullopt as well.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return std::nullopt;
  DbusValue out;
  int r = 0;
  switch (type) {
    case SD_BUS_TYPE_BOOLEAN: {
      // sd-bus stores a boolean through an int pointer; a bool here would be overrun.
      int b = 0;
      r = sd_bus_message_read_basic(m, type, &b);
      out.v = b != 0;
      break;
    }
    case SD_BUS_TYPE_BYTE: {
      uint8_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = int64_t(x);
      break;
    }
    case SD_BUS_TYPE_INT16: {
      int16_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = int64_t(x);
      break;
    }
    case SD_BUS_TYPE_UINT16: {
      uint16_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = int64_t(x);
      break;
    }
    case SD_BUS_TYPE_INT32: {
      int32_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = int64_t(x);
      break;
    }
    case SD_BUS_TYPE_UINT32: {
      uint32_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = int64_t(x);
      break;
    }
    case SD_BUS_TYPE_INT64: {
      int64_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = x;
      break;
    }
    case SD_BUS_TYPE_UINT64: {
      uint64_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = int64_t(x);
      break;
    }
    case SD_BUS_TYPE_DOUBLE: {
      double x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      out.v = x;
      break;
    }
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, type, &s);
      // The characters belong to the message, so they are copied to outlive it.
      out.v = std::string(s ? s : "");
      break;
    }
    case SD_BUS_TYPE_UNIX_FD: {
      int fd = -1;
      r = sd_bus_message_read_basic(m, type, &fd);
      out.v = int64_t(fd);  // owned by the message
      break;
    }
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_VARIANT:
    case SD_BUS_TYPE_DICT_ENTRY:
      return readContainer(m, type, contents, depth);
    default:
      return std::nullopt;
  }
  if (r < 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int64_t> DbusValue::integer() const {
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}
std::optional<bool> DbusValue::boolean() const {
  if (auto b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}
std::optional<double> DbusValue::number() const {
  if (auto d = std::get_if<double>(&v)) return *d;
  // Lets a scale sent as the integer 2 read as 2.0.
  if (auto i = std::get_if<int64_t>(&v)) return double(*i);
  return std::nullopt;
}
std::optional<std::string> DbusValue::string() const {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}
const DbusValue* DbusValue::get(const std::string& key) const {
  const DbusDict* d = dict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}
const DbusValue* DbusValue::at(size_t i) const {
  const DbusArray* a = array();
  if (!a || i >= a->size()) return nullptr;
  // Points into this value's own storage: it holds only while the value lives unchanged.
  return &(*a)[i];
}

std::optional<DbusValue> readDbusValue(sd_bus_message* m) { return readValue(m, 0); }

// Tells the end of the message (0) from an error (negative), so a message without values gives an
// empty array and not nullopt.
std::optional<DbusArray> readDbusValues(sd_bus_message* m) {
  DbusArray out;
  while (true) {
    char t = 0;
    const int r = sd_bus_message_peek_type(m, &t, nullptr);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    auto v = readValue(m, 0);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// The result r runs through each step: after the first negative one nothing more is appended, and
// that code is returned for the caller's message builder to pass on.
int appendOptions(sd_bus_message* m, const std::vector<DbusOption>& options) {
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  for (const auto& o : options) {
    if (r < 0) return r;
    r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, o.key.c_str());
    if (r >= 0) {
      if (auto b = std::get_if<bool>(&o.value)) {
        // The call is variadic and "b" takes an int, hence the cast.
        r = sd_bus_message_append(m, "v", "b", int(*b));
      } else if (auto u = std::get_if<uint32_t>(&o.value)) {
        r = sd_bus_message_append(m, "v", "u", *u);
      } else {
        r = sd_bus_message_append(m, "v", "s", std::get<std::string>(o.value).c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace pivra::wayland
