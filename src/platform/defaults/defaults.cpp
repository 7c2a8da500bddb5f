/*
 * Keeps typed settings in a JSON file, held in memory as one document that is read whole and
 * rewritten whole. Getters decode an entry under the store's mutex; setters encode into the
 * document, mark it dirty and write at once, so a failed write stays pending for the next change,
 * synchronize() or the destructor. A file that can be neither read nor moved aside blocks writing
 * until the next load. Two process-wide stores sit on top: the group store's file name comes from
 * a setting in the standard store, so that one is consulted first.
 */
#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/log/log.h"

namespace pivra::defaults {
namespace fs = std::filesystem;
using json = nlohmann::json;

// On disk each key holds {"type": tag, "value": v}; the tag keeps a double that happens to be
// whole apart from an integer, and data apart from a string:
//   "string" (JSON string; {"base64": ...} when the text is not valid UTF-8), "bool",
//   "integer", "double" (JSON number; "nan"/"inf"/"-inf" as strings), "data" (base64),
//   "array" (of strings, each as for "string").
// Entries this version cannot read are kept as they are and written back unchanged.
namespace {

constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const Data& d) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for fewer than two bytes.
  for (; i + 2 < d.size(); i += 3) {
    const uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += kB64[v & 63];
  }
  // One byte left over gives two digits and two pads, two bytes give three digits and one pad. The
  // byte 0x4D makes v = 0x4D0000, digits 19 and 16, so "TQ==".
  if (i + 1 == d.size()) {
    const uint32_t v = d[i] << 16;
    out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += "==";
  } else if (i + 2 == d.size()) {
    const uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += '=';
  }
  return out;
}

std::optional<Data> base64Decode(const std::string& s) {
  if (s.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Data out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' goes to val(),
      // which gives -1 and fails the whole text.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;  // data after padding
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(x >> 16));
    // Each pad takes one byte off the group's three: "TQ==" gives x = 0x4D0000 with pad 2, so only
    // 0x4D is kept.
    if (pad < 2) out.push_back(static_cast<uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(x));
  }
  return out;
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // fails here.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 80
    // gives n = 2 and cp = 0, below 0x80. Surrogates and values past 0x10FFFF are refused too.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

json encodeText(const std::string& s) {
  // dump() in write() replaces bytes that are not valid UTF-8, so such a text goes through base64,
  // which brings back the exact bytes on load.
  if (validUtf8(s)) return s;
  const Data bytes(s.begin(), s.end());
  return json{{"base64", base64Encode(bytes)}};
}

std::optional<std::string> decodeText(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() && j.size() == 1 && j.contains("base64") && j["base64"].is_string()) {
    auto d = base64Decode(j["base64"].get<std::string>());
    if (d) return std::string(d->begin(), d->end());
  }
  return std::nullopt;
}

json encode(const Value& v) {
  struct V {
    json operator()(const std::string& s) const { return {{"type", "string"}, {"value", encodeText(s)}}; }
    json operator()(bool b) const { return {{"type", "bool"}, {"value", b}}; }
    json operator()(int64_t i) const { return {{"type", "integer"}, {"value", i}}; }
    json operator()(double d) const {
      // JSON has no NaN or infinity and dump() would write null for them, so they travel as
      // strings that decode() turns back.
      if (std::isnan(d)) return {{"type", "double"}, {"value", "nan"}};
      if (std::isinf(d)) return {{"type", "double"}, {"value", d > 0 ? "inf" : "-inf"}};
      return {{"type", "double"}, {"value", d}};
    }
    json operator()(const Data& d) const { return {{"type", "data"}, {"value", base64Encode(d)}}; }
    json operator()(const StringArray& a) const {
      json arr = json::array();
      for (const auto& s : a) arr.push_back(encodeText(s));
      return {{"type", "array"}, {"value", arr}};
    }
  };
  return std::visit(V{}, v);
}

// Gives nothing for an unknown tag or a value that does not fit its tag. The raw entry stays in
// doc, so getters treat the key as absent while write() still carries it along.
std::optional<Value> decode(const json& e) {
  if (!e.is_object() || !e.contains("type") || !e.contains("value") || !e["type"].is_string()) return std::nullopt;
  const std::string type = e["type"].get<std::string>();
  const json& v = e["value"];
  if (type == "string") {
    auto s = decodeText(v);
    if (s) return Value(std::move(*s));
  } else if (type == "bool") {
    if (v.is_boolean()) return Value(v.get<bool>());
  } else if (type == "integer") {
    // The parser stores a non-negative whole number as unsigned, while encode() makes signed ones,
    // so 5 arrives here signed before a reload and unsigned after it. Unsigned values above the
    // int64_t maximum are clamped to it.
    if (v.is_number_integer() && !v.is_number_unsigned()) return Value(v.get<int64_t>());
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return Value(u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(u));
    }
  } else if (type == "double") {
    if (v.is_number()) return Value(v.get<double>());
    if (v.is_string()) {
      const auto s = v.get<std::string>();
      if (s == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
      if (s == "inf") return Value(std::numeric_limits<double>::infinity());
      if (s == "-inf") return Value(-std::numeric_limits<double>::infinity());
    }
  } else if (type == "data") {
    if (v.is_string()) {
      auto d = base64Decode(v.get<std::string>());
      if (d) return Value(std::move(*d));
    }
  } else if (type == "array") {
    if (v.is_array()) {
      StringArray a;
      for (const auto& x : v) {
        auto s = decodeText(x);
        // One unreadable element rejects the whole array, so a caller does not get a shortened
        // one.
        if (!s) return std::nullopt;
        a.push_back(std::move(*s));
      }
      return Value(std::move(a));
    }
  }
  return std::nullopt;
}

int64_t clampToInt64(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds to 2^63, the first value out of range, so >= has to catch it
  // before the cast, which would be undefined. The lower bound, -2^63, is exact.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// A rename changes the folder's entries, which an fsync() of the file itself does not cover.
bool fsyncDir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Folders this makes are private to the user.
bool makeFolders(const fs::path& dir) {
  // Ends the recursion for a relative path, whose topmost parent is empty; an absolute one ends at
  // the first folder that exists.
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!makeFolders(dir.parent_path())) return false;
  // EEXIST passes because another process may make the folder between the check above and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

// Values nested deeper than this are refused on load: writing the file back (a recursive dump)
// would overflow the stack on a value a few thousand levels deep. The store's own entries are
// four levels deep at most; the rest is room for entries of later versions.
constexpr size_t kMaxDepth = 32;

// Counts the nesting as the parser meets it (no recursion, no document built); stops at the
// first level beyond the limit.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(size_t limit) : limit_(limit) {}
  bool tooDeep() const { return tooDeep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Malformed text ends the scan with tooDeep_ still false; load() then leaves it to json::parse()
  // to refuse it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // With a limit of 32, the 33rd level open at once makes depth_ 33, and returning false stops
    // the parser there. leave() lowers the count again, so siblings do not add up.
    if (++depth_ <= limit_) return true;
    tooDeep_ = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  const size_t limit_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

bool nestedDeeperThan(const std::string& text, size_t limit) {
  DepthCheck check(limit);
  json::sax_parse(text, &check, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  return check.tooDeep();
}

// Read and changed with sharedMutex() held, which goes for callers of configDir() as well.
std::optional<fs::path>& testConfigDir() {
  static std::optional<fs::path> dir;
  return dir;
}

// Guards the test folder and the two store pointers; the contents of a store have their own mutex.
// It is not recursive, so standard() must not be called while it is held.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

fs::path configDir() {
  if (testConfigDir()) return *testConfigDir();
  // A relative XDG_CONFIG_HOME is ignored, since the store's place would then depend on the
  // working folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "pivracast";
  const char* home = std::getenv("HOME");
  fs::path h;
  if (home && *home) {
    h = home;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    h = pw->pw_dir;
  } else {
    h = fs::temp_directory_path();
  }
  return h / ".config" / "pivracast";
}

constexpr const char* kDefaultGroupId = "group.com.pivra.cast";

// The group id becomes part of a file name: only a plain name is taken.
std::string groupIdFromSetting(const std::optional<std::string>& s) {
  // With 200 characters the file name has 211, and 224 with ".corrupt-9999" added, still within
  // the 255 that Linux file systems commonly allow.
  if (!s || s->empty() || *s == "." || *s == ".." || s->size() > 200) return kDefaultGroupId;
  for (char c : *s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) {
      LOG_WARN("applicationGroupId \"{}\" is not a plain name; using {}", *s, kDefaultGroupId);
      return kDefaultGroupId;
    }
  }
  return *s;
}

}  // namespace

struct Defaults::Impl {
  // Taken by the methods of Defaults. Impl's own methods expect it held and do not lock, as the
  // mutex is not recursive.
  mutable std::mutex mutex;
  fs::path path;
  unsigned mode;
  // Stays a JSON object, so that setObject() can index it by key. It holds the raw entries, not
  // decoded values.
  json doc = json::object();
  // Set while doc has a change the file lacks; cleared by a successful write() or by load().
  bool dirty = false;
  // The file exists but could not be read: nothing is written over it.
  bool writeBlocked = false;
  uint64_t tempCounter = 0;

  void load() {
    doc = json::object();
    dirty = false;
    writeBlocked = false;
    removeStaleTemps();
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      LOG_ERROR("defaults: cannot read {}: {}", path.string(), std::strerror(errno));
      writeBlocked = true;
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Runs on the text before a document is built, so too deep a value never becomes doc, which
    // write() would dump.
    if (nestedDeeperThan(text, kMaxDepth)) {
      keepCorruptAside("holds a value nested deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    // With exceptions off, bad text gives a discarded value. A valid root that is no object, such
    // as [1], is moved aside as well.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      keepCorruptAside("does not parse");
      return;
    }
    doc = std::move(parsed);
  }

  // After a successful move writeBlocked stays false and the next write() makes a new file at
  // path. If the move fails, or the names 1 to 9999 are all taken, writing is blocked so that the
  // file keeps its contents.
  void keepCorruptAside(const std::string& why) {
    for (int n = 1; n < 10000; ++n) {
      fs::path aside = path;
      aside += ".corrupt-" + std::to_string(n);
      std::error_code ec;
      // rename() would replace an earlier copy, so a number in use is passed over.
      if (fs::exists(aside, ec)) continue;
      fs::rename(path, aside, ec);
      if (ec) {
        LOG_ERROR("defaults: {} {} and cannot be moved aside ({}); it is left untouched", path.string(), why,
                  ec.message());
        writeBlocked = true;
      } else {
        LOG_ERROR("defaults: {} {}; kept as {}, starting empty", path.string(), why, aside.string());
      }
      return;
    }
    writeBlocked = true;
  }

  // A crash mid-write leaves "<file>.tmp.XXXXXX"; the file itself is intact. Leftovers older
  // than a minute cannot be a write in progress of another process.
  void removeStaleTemps() {
    std::error_code ec;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string prefix = path.filename().string() + ".tmp.";
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      std::error_code tec;
      const auto t = fs::last_write_time(it->path(), tec);
      if (!tec && fs::file_time_type::clock::now() - t > std::chrono::minutes(1)) fs::remove(it->path(), tec);
    }
  }

  bool write() {
    if (writeBlocked) return false;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!makeFolders(dir)) {
      LOG_ERROR("defaults: cannot create {}: {}", dir.string(), std::strerror(errno));
      return false;
    }
    // The temporary file sits in the target's folder because rename() replaces a file in one step
    // only within one file system. mkostemp() fills in the X's, so tmpl then holds the real name.
    std::string tmpl = path.string() + ".tmp.XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      LOG_ERROR("defaults: cannot create a file in {}: {}", dir.string(), std::strerror(errno));
      return false;
    }
    // Replacing invalid UTF-8 keeps dump() from throwing, for instance on a key, which does not go
    // through encodeText().
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // mkostemp() creates the file with mode 0600; fchmod() is not subject to the umask, so the
    // file has exactly the wanted mode before it gets its final name.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t off = 0;
    while (ok && off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) { ok = false; break; }
      off += static_cast<size_t>(n);
    }
    // The data must be on disk before rename(); otherwise a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    const int err = errno;
    // close() stands first in the expression so that the descriptor is released even when an
    // earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
      LOG_ERROR("defaults: cannot write {}: {}", path.string(), std::strerror(err ? err : errno));
      ::unlink(tmpl.c_str());
      return false;
    }
    fsyncDir(dir);
    dirty = false;
    return true;
  }

  std::optional<Value> get(const std::string& key) const {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return decode(*it);
  }
};

Defaults::Defaults(fs::path file, unsigned fileMode) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(file);
  impl_->mode = fileMode & 07777;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->load();
}

Defaults::~Defaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->dirty) impl_->write();
}

std::optional<Value> Defaults::objectForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->get(key);
}

bool Defaults::hasKey(const std::string& key) const { return objectForKey(key).has_value(); }

// Takes the exact type only: a stored integer gives nothing here, whereas the bool, integer and
// double getters convert among each other.
std::optional<std::string> Defaults::stringForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::nullopt;
}

bool Defaults::boolForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(&*v)) return *b;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i != 0;
  // 0.5 is true here although integerForKey() gives 0 for it; NaN counts as false.
  if (auto* d = std::get_if<double>(&*v)) return *d != 0.0 && !std::isnan(*d);
  return false;
}

int64_t Defaults::integerForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
  // The fraction is cut off, 2.9 to 2 and -2.9 to -2; NaN gives 0.
  if (auto* d = std::get_if<double>(&*v)) return clampToInt64(*d);
  return 0;
}

double Defaults::doubleForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0.0;
  if (auto* d = std::get_if<double>(&*v)) return *d;
  if (auto* i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
  return 0.0;
}

std::optional<Data> Defaults::dataForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (v && std::holds_alternative<Data>(*v)) return std::get<Data>(*v);
  return std::nullopt;
}

std::optional<StringArray> Defaults::stringArrayForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (v && std::holds_alternative<StringArray>(*v)) return std::get<StringArray>(*v);
  return std::nullopt;
}

void Defaults::setObject(const std::string& key, Value value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces an earlier entry whatever its type, including one that decode() could not read.
  impl_->doc[key] = encode(value);
  impl_->dirty = true;
  impl_->write();
}

void Defaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Removing an absent key leaves the file untouched.
  if (impl_->doc.erase(key) == 0) return;
  impl_->dirty = true;
  impl_->write();
}

bool Defaults::synchronize() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // With nothing pending, the answer is whether the last load left the file open to writing.
  if (!impl_->dirty) return !impl_->writeBlocked;
  return impl_->write();
}

void Defaults::reload() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Changes that never reached the file are dropped, since load() starts from an empty, clean
  // document.
  impl_->load();
}

const fs::path& Defaults::path() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->path;
}

namespace {

// The shared stores live for the whole process; tests re-point them at a folder of their own.
Defaults* standardStore = nullptr;
Defaults* groupStore = nullptr;

}  // namespace

Defaults& Defaults::standard() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (!standardStore) standardStore = new Defaults(configDir() / "defaults.json");
  return *standardStore;
}

void Defaults::retarget(const fs::path& p) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  // group() comes through here on each call once its store exists, so an unchanged path returns
  // before load() would read the file again.
  if (impl_->path == p) return;
  // Pending changes belong to the old file, so they are written before path changes; load() then
  // discards what memory holds.
  if (impl_->dirty) impl_->write();
  impl_->path = p;
  impl_->load();
}

// Called with sharedMutex() held; `id` is read from the standard store before taking it.
fs::path Defaults::groupPath(const std::string& id) { return configDir() / ("group-" + id + ".json"); }

Defaults& Defaults::group() {
  // The id is read on each call, so a changed setting moves the group store to another file at the
  // next call.
  const std::string id = groupIdFromSetting(standard().stringForKey("applicationGroupId"));
  std::lock_guard<std::mutex> lock(sharedMutex());
  const fs::path p = groupPath(id);
  if (!groupStore) {
    groupStore = new Defaults(p, 0600);
  } else {
    groupStore->retarget(p);
  }
  return *groupStore;
}

void Defaults::setConfigDirForTesting(std::optional<fs::path> dir) {
  {
    std::lock_guard<std::mutex> lock(sharedMutex());
    testConfigDir() = std::move(dir);
  }
  // If this call creates the store, it is already in the new folder and the retarget() below does
  // nothing; a store that existed before is moved by it.
  Defaults& st = standard();
  fs::path p;
  {
    std::lock_guard<std::mutex> lock(sharedMutex());
    p = configDir() / "defaults.json";
  }
  st.retarget(p);
  // Comes last because it takes the id from the standard store, which must have loaded from the
  // new folder by then.
  group();
}

}  // namespace pivra::defaults
