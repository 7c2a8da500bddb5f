// The update check's rules on their own: version comparison, the reply's decoding and shapes,
// the download's file name, the progress display and the signature check with the identity of
// the checked file.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "update/DownloadAssessor.h"
#include "update/DownloadDisplay.h"
#include "update/DownloadFileName.h"
#include "update/NetworkHelper.h"
#include "update/VersionInfo.h"
#include "update/signing.h"
#include "support/test_main_loop.h"

using namespace pivra;
using namespace pivra::update;

namespace {

TEST(CompareVersion, Table) {
  const std::nullopt_t none = std::nullopt;
  struct Case {
    OptionalText a, b;
    int64_t expected;
  } cases[] = {
      // the documented cases
      {"1.2.3", "1.2.4", -1},
      {"1.10", "1.9", 1},
      {"1.2", "1.2.0", 0},
      {"2", "1.9.9", 1},
      {"1.0.a", "1.0", 0},
      {none, "1.0", -1},
      {"1.0", none, 1},
      {none, none, 0},
      {"1.2.3", "1.2.10", -1},
      // an empty middle component counts 0
      {"1..2", "1.0.2", 0},
      {"1..2", "1.1.2", -1},
      // the empty text is one empty component, still above none
      {"", "0", 0},
      {"", "1", -1},
      {"", none, 1},
      {".", "0.0", 0},
      // numbers at the start of a component, after white space and a sign
      {"3b", "3", 0},
      {"rc1", "0", 0},
      {"abc", "0.0.0", 0},
      {"1.x5", "1.0", 0},
      {" 2", "2", 0},
      {"+2", "2", 0},
      {"-1", "0", -1},
      {"1.-2", "1.0", -1},
      // beyond 64 bits the value saturates instead of wrapping
      {"99999999999999999999", "9223372036854775806", 1},
      {"99999999999999999999", "99999999999999999998", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.a ? "\"" + *c.a + "\"" : std::string("none")) + " vs " + (c.b ? "\"" + *c.b + "\"" : std::string("none")));
    EXPECT_EQ(compareVersionTo(c.a, c.b), c.expected);
    EXPECT_EQ(compareVersionTo(c.b, c.a), -c.expected) << "not antisymmetric";
  }
}

// A reply is usable as soon as list is an array with a first element, whatever that element is:
// [5] gives a record without a single field. A field that is not a text is left as none and not
// converted, so the number 2.1 does not become a version. Underscores in describe become line
// breaks.
TEST(VersionReply, Shapes) {
  using nlohmann::json;
  const std::optional<json> noValue;
  struct Case {
    const char* name;
    std::optional<json> reply;
    bool usable;
    OptionalText version, url, describe;
  } cases[] = {
      {"no JSON at all", noValue, false, {}, {}, {}},
      {"an array", json::parse(R"([{"versionName":"9"}])"), false, {}, {}, {}},
      {"a string", json("list"), false, {}, {}, {}},
      {"an object without list", json::parse(R"({"data":{}})"), false, {}, {}, {}},
      {"list not an array", json::parse(R"({"list":{"versionName":"9"}})"), false, {}, {}, {}},
      {"an empty list", json::parse(R"({"list":[]})"), false, {}, {}, {}},
      {"a record that is no object", json::parse(R"({"list":[5]})"), true, {}, {}, {}},
      {"a number as version", json::parse(R"({"list":[{"versionName":2.1,"downUrl":"u"}]})"), true, {}, "u", {}},
      {"missing fields", json::parse(R"({"list":[{"describe":"a_b_"}]})"), true, {}, {}, "a\nb\n"},
      {"null values", json::parse(R"({"list":[{"versionName":null,"downUrl":null}]})"), true, {}, {}, {}},
      {"the first record only", json::parse(R"({"list":[{"versionName":"1.2.10","downUrl":"u","describe":"a_b"},{"versionName":"9.9"}]})"),
       true, "1.2.10", "u", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = firstVersionRecord(c.reply);
    ASSERT_EQ(r.has_value(), c.usable);
    if (!r) continue;
    EXPECT_EQ(r->versionName, c.version);
    EXPECT_EQ(r->downUrl, c.url);
    EXPECT_EQ(r->describe, c.describe);
  }
}

// Depth counts arrays and objects alike, and brackets within a quoted text not at all, which makes
// the escapes matter. After one backslash a quote still belongs to the text. After two, the
// backslash itself is the escaped character and the quote ends the text, so the max arrays that
// follow do count and, with the object around them, come to max + 1.
TEST(VersionReply, DecodingRefusesDeepNestingBeforeBuildingAnything) {
  const auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  const size_t max = NetworkHelper::kMaxJSONDepth;
  std::string objects;
  // From 0 to max inclusive opens max + 1 objects, one beyond the limit, and the line below closes
  // as many.
  for (size_t i = 0; i <= max; ++i) objects += R"({"a":)";
  objects += "1" + std::string(max + 1, '}');
  struct Case {
    const char* name;
    std::string body;
    bool decoded;
  } cases[] = {
      {"a version list", R"({"list":[{"versionName":"9","describe":"a_b"}]})", true},
      {"nested to the limit", nested(max, "1"), true},
      {"one deeper than the limit", nested(max + 1, "1"), false},
      {"objects count as arrays do", objects, false},
      {"brackets inside a text do not count", R"({"a":")" + std::string(200, '[') + R"("})", true},
      {"an escaped quote does not end the text", R"({"a":"\")" + std::string(200, '{') + R"("})", true},
      {"an escaped backslash does end it", R"({"a":"\\","b":)" + nested(max, "1") + "}", false},
      {"four mebibytes of nesting", std::string(4 * 1024 * 1024, '['), false},
      {"no JSON", "<html>nope</html>", false},
      {"an empty body", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkHelper::decodeJSON(c.body).has_value(), c.decoded);
  }
  EXPECT_EQ(NetworkHelper::decodeJSON(R"({"list":[]})"), nlohmann::json::parse(R"({"list":[]})"));
}

// Everything up to the last slash is dropped and the rest is taken or refused whole, not repaired.
// So ../../x gives x, while a/.. leaves two dots, x/ leaves nothing and ../.profile leaves a name
// with a leading dot, all of which are refused. A backslash is no separator here: it refuses the
// name, as control characters do.
TEST(DownloadFileName, AcceptableNames) {
  const std::string longest(255, 'a');
  struct Case {
    // A std::string, as one case holds a zero byte and gives its length of 5 explicitly; a plain
    // literal would end at that byte.
    std::string suggested;
    std::optional<std::string> expected;
  } cases[] = {
      {"PivraCast-1.2.deb", "PivraCast-1.2.deb"},
      {"名前 with spaces.AppImage", "名前 with spaces.AppImage"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"dir/sub/file.bin", "file.bin"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"x/", std::nullopt},
      {".bashrc", std::nullopt},
      {"../.profile", std::nullopt},
      {"..\\..\\x", std::nullopt},
      {"a\\b", std::nullopt},
      {"tab\there", std::nullopt},
      {"new\nline", std::nullopt},
      {std::string("nul\0x", 5), std::nullopt},
      {"del\x7f", std::nullopt},
      {longest, longest},
      {longest + "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.suggested + "\"");
    EXPECT_EQ(acceptableFileName(c.suggested), c.expected);
  }
}

// The header's name is preferred, and the last part of the URL's path is used when the header
// gives none that is acceptable: .hidden falls back to y.deb. Percent escapes are decoded before
// the folders are cut off, so ..%2F..%2Fx gives x. filename* wins over filename, but the
// ISO-8859-1 case is passed over for the URL. With neither name acceptable the result is none.
TEST(DownloadFileName, ContentDispositionThenUrl) {
  struct Case {
    std::string disposition, url;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "https://h/files/app.deb", "app.deb"},
      {"", "https://h/files/app.deb?token=1#x", "app.deb"},
      {"", "https://h/files/my%20app.deb", "my app.deb"},
      {"", "https://h/files/..%2F..%2Fx", "x"},
      {"", "https://h/files/%2e%2e", std::nullopt},
      {"", "https://h", std::nullopt},
      {"", "https://h/", std::nullopt},
      {"attachment; filename=\"Pivra Cast.deb\"", "https://h/download?id=3", "Pivra Cast.deb"},
      {"attachment; filename=plain.deb; size=3", "https://h/x", "plain.deb"},
      {"attachment; filename=\"a\\\"b.deb\"", "https://h/x", "a\"b.deb"},
      {"attachment; filename=\"fallback.deb\"; filename*=UTF-8''%E5%90%8D.deb", "https://h/x", "名.deb"},
      {"attachment; FILENAME=\"upper.deb\"", "https://h/x", "upper.deb"},
      {"attachment; filename=\"../../x\"", "https://h/files/y", "x"},
      {"attachment; filename=\".hidden\"", "https://h/files/y.deb", "y.deb"},
      {"attachment; filename=\"..\"", "https://h/files/", std::nullopt},
      {"attachment; filename*=UTF-8''..%2F..%2F.ssh%2Fauthorized_keys", "https://h/files/ok.deb", "authorized_keys"},
      {"attachment; filename*=UTF-8''..%2F..%2F.ssh", "https://h/files/ok.deb", "ok.deb"},
      {"attachment; filename*=ISO-8859-1''x.deb", "https://h/files/ok.deb", "ok.deb"},
      {"inline", "https://h/files/ok.deb", "ok.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition + " | " + c.url);
    EXPECT_EQ(downloadFileName(c.disposition, c.url), c.expected);
  }
}

TEST(DownloadDisplay, FirstReportShowsZeroThenOneDecimalAndHundredRemoves) {
  DownloadDisplay d("下载中");
  EXPECT_FALSE(d.state().shown);
  EXPECT_EQ(d.report(12.0), (DownloadDisplayState{true, "下载中  0%", 0}));
  // The fill is the percentage of a full width of 244: 37.5 / 100 * 244 = 91.5.
  EXPECT_EQ(d.report(37.5), (DownloadDisplayState{true, "下载中  37.5%", 91.5}));
  EXPECT_EQ(d.report(37.54).label, "下载中  37.5%");
  // no length: running, without a number, the fill kept
  const double fill = 37.54 / 100.0 * 244;
  // The fill follows the exact 37.54, not the 37.5 of the label, giving about 91.6. Not-a-number
  // is treated like a missing percentage.
  EXPECT_EQ(d.report(std::nullopt), (DownloadDisplayState{true, "下载中", fill}));
  EXPECT_EQ(d.report(std::numeric_limits<double>::quiet_NaN()), (DownloadDisplayState{true, "下载中", fill}));
  EXPECT_EQ(d.report(250.0), DownloadDisplayState{}) << "above 100 is clamped to 100, which removes";
  // -5 is clamped to 0. The two equal reports differ only in the label: the first after a removal
  // reads 0%, the next 0.0% with its decimal.
  EXPECT_EQ(d.report(-5.0), (DownloadDisplayState{true, "下载中  0%", 0})) << "made afresh";
  EXPECT_EQ(d.report(-5.0), (DownloadDisplayState{true, "下载中  0.0%", 0}));
}

TEST(DownloadDisplay, AFailureRemovesTheDisplayAndSaysSoUntilTheNextReport) {
  DownloadDisplay d("下载中", "下载失败");
  d.report(12.0);
  d.report(37.5);
  EXPECT_EQ(d.failed(/*cancelled=*/false), (DownloadDisplayState{false, "下载失败", 0, true}));
  EXPECT_EQ(d.report(50.0), (DownloadDisplayState{true, "下载中  0%", 0, false})) << "a new download starts afresh";
  EXPECT_EQ(d.failed(/*cancelled=*/true), DownloadDisplayState{}) << "a cancel only removes the display";
}

// An unknown length (-1) and an empty one (0) give no percentage instead of a negative share or a
// division by zero; more bytes than announced stay at 100. oneDecimal() rounds, so 99.96 reads
// 100.0.
TEST(DownloadDisplay, PercentOfAReport) {
  EXPECT_EQ(percentDone(375, 1000), 37.5);
  EXPECT_EQ(percentDone(2000, 1000), 100.0);
  EXPECT_EQ(percentDone(0, 1000), 0.0);
  EXPECT_EQ(percentDone(10, -1), std::nullopt);
  EXPECT_EQ(percentDone(0, 0), std::nullopt);
  EXPECT_EQ(oneDecimal(99.96), "100.0");
}

// The suffix goes to the end of the path, in front of a query or fragment; added at the very end
// it would become part of the token.
TEST(SignatureURL, LiesBesideTheDownload) {
  EXPECT_EQ(DownloadAssessor::signatureURL("https://h/files/a.deb"), "https://h/files/a.deb.sig");
  EXPECT_EQ(DownloadAssessor::signatureURL("https://h/files/a.deb?token=1"), "https://h/files/a.deb.sig?token=1");
  EXPECT_EQ(DownloadAssessor::signatureURL("https://h/a.deb#top"), "https://h/a.deb.sig#top");
}

class SignatureCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-sig-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_TRUE(key.ok());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  std::filesystem::path dir;
  test::SigningKey key;
};

TEST_F(SignatureCheck, Table) {
  const std::string body = "the new version\n";
  const auto file = write("app.deb", body);
  const auto empty = write("empty.deb", "");
  test::SigningKey other;
  test::SigningKey rsa("RSA");
  ASSERT_TRUE(rsa.ok());
  std::string flipped = key.sign(body);
  // Changing one bit keeps the length, so this signature can only fail in the verification itself,
  // unlike the short and long ones.
  flipped[10] ^= 0x01;
  // Each failing row differs from the good one in a single input: the file, the signature or the
  // key. An empty file is no error in itself; it passes when the signature was made over no bytes.
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string signature, pem;
    bool passes;
  } cases[] = {
      {"good", file, key.sign(body), key.publicKeyPem(), true},
      {"an empty file signed", empty, key.sign(""), key.publicKeyPem(), true},
      {"one bit of the signature flipped", file, flipped, key.publicKeyPem(), false},
      {"signed by another key", file, other.sign(body), key.publicKeyPem(), false},
      {"a signature of other bytes", file, key.sign(body + "x"), key.publicKeyPem(), false},
      {"a short signature", file, key.sign(body).substr(0, 63), key.publicKeyPem(), false},
      {"a long signature", file, key.sign(body) + "x", key.publicKeyPem(), false},
      {"no key set", file, key.sign(body), "", false},
      {"not a key", file, key.sign(body), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
      {"an RSA key", file, key.sign(body), rsa.publicKeyPem(), false},
      {"no such file", dir / "missing.deb", key.sign(body), key.publicKeyPem(), false},
      {"a folder", dir, key.sign(body), key.publicKeyPem(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Assessment a = DownloadAssessor::verifyFile(c.file, c.signature, c.pem);
    EXPECT_EQ(a.passed, c.passes) << a.reason;
    if (!c.passes) {
      EXPECT_FALSE(a.reason.empty());
    }
  }
}

}  // namespace

namespace {

// File times move in coarse steps: waits (polling) until a file written now gets a change time
// after `file`'s, so a change below cannot carry the checked file's times by chance.
void waitForTheFileClockToPass(const std::filesystem::path& file) {
  const auto checked = FileIdentity::of(file);
  // ASSERT and FAIL return from the function they stand in, which is why this one returns void.
  ASSERT_TRUE(checked.has_value());
  // In the same folder, so that both files get their times from the same file system.
  const auto probe = file.parent_path() / "clock-probe";
  const auto later = [&](const timespec& t) {
    // Strictly later: seconds first, nanoseconds only on a tie. An equal time is not enough, as a
    // change made now could still get the checked file's own time.
    return t.tv_sec > checked->changed.tv_sec ||
           (t.tv_sec == checked->changed.tv_sec && t.tv_nsec > checked->changed.tv_nsec);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    std::ofstream(probe, std::ios::trunc) << "x";
    if (auto p = FileIdentity::of(probe); p && later(p->changed)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the file clock did not move";
}

// What recheck() says of a file that passed its check, after each kind of change.
TEST_F(SignatureCheck, AtTheOpeningTheFileMustStillBeTheOneThatWasChecked) {
  const std::string body = "the new version\n";
  // Content is not what counts: writing the same bytes again, or moving an identical copy into
  // place, is refused as surely as an added byte, since the file is no longer the one that was
  // checked. Only the untouched file passes.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool passes;
  } cases[] = {
      {"left alone", [](const std::filesystem::path&) {}, true},
      {"bytes appended", [](const std::filesystem::path& f) { std::ofstream(f, std::ios::app) << "x"; }, false},
      {"the same bytes written again", [&](const std::filesystem::path& f) {
         std::ofstream(f, std::ios::binary | std::ios::trunc) << body;
       }, false},
      {"replaced by an identical copy", [&](const std::filesystem::path& f) {
         std::ofstream(f.string() + ".new", std::ios::binary) << body;
         std::filesystem::rename(f.string() + ".new", f);
       }, false},
      {"removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write(std::string(c.name) + ".deb", body);
    DownloadAssessor::Dependencies deps;
    deps.publicKey = [this] { return key.publicKeyPem(); };
    deps.fetch = [&](const std::string&, std::function<void(std::optional<std::string>, std::string)> done) {
      // Answers at once with a good signature, so the check passes without a network and what
      // follows depends on the change alone.
      done(key.sign(body), {});
    };
    deps.workQueue = dispatch::createSerialQueue("test.verify");
    auto assessor = std::make_shared<DownloadAssessor>(deps);
    std::optional<Assessment> verdict;
    assessor->assess(file, "https://h/a.deb", [&](const Assessment& a) { verdict = a; });
    // The verification is given the queue made above, so the main loop has to turn until the
    // verdict arrives.
    ASSERT_TRUE(test::runUntil([&] { return verdict.has_value(); }));
    ASSERT_TRUE(verdict->passed) << verdict->reason;
    // Has to stand between the verdict and the change: the checked identity is then already taken,
    // and a change made after the wait cannot carry the same time.
    waitForTheFileClockToPass(file);
    c.change(file);
    const Assessment again = assessor->recheck(file);
    EXPECT_EQ(again.passed, c.passes) << again.reason;
    EXPECT_FALSE(assessor->recheck(dir / "other.deb").passed) << "only the checked file";
  }
}

}  // namespace
