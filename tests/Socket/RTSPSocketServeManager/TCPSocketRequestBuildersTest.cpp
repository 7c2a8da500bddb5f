// Golden bytes of every request text. The expected texts are written out by hand from the
// protocol's request forms; none was produced by running the builders.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include "Socket/RTSPSocketServeManager/ComputerName.h"
#include "Socket/RTSPSocketServeManager/TCPSocketRequest.h"
#include "pivra_version.h"
#include "platform/defaults/defaults.h"
#include "protocol/scratch_config.h"

namespace pivra {
namespace {

using T = TCPSocketRequest;

// Built from the whole byte range, so a stray zero byte in a request would show up as a difference
// and not cut the text short.
std::string str(const SessionData& d) { return std::string(d.begin(), d.end()); }

// The name provider and the user defaults are shared by the whole process, so each test sets them
// up and puts them back; the session state in `info_` is new for each test.
class TCPSocketRequestBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_ = std::make_unique<NetServiceInfo>();
    // A fixed name keeps the expected texts and their lengths the same on every machine;
    // "host-box" is 8 units long.
    T::setComputerNameProvider([] { return std::string("host-box"); });
  }
  void TearDown() override {
    // An empty function takes the test's provider away again, so that later tests do not get
    // "host-box".
    T::setComputerNameProvider({});
    // Members are destroyed only after `TearDown`, so the scratch configuration still exists while
    // the key is removed.
    defaults::Defaults::standard().removeObjectForKey("deviceName");
  }
  test::ScratchConfig config_;
  std::unique_ptr<NetServiceInfo> info_;
};

// ---- the requests with an SSRC ------------------------------------------------------------

struct SsrcCase {
  const char* name;
  // One signature for all the builders in the table. Those that take no session state are wrapped
  // so that the last argument is ignored.
  std::function<SessionData(const T::Text&, const T::Text&, int64_t, const NetServiceInfo&)> build;
  // `std::nullopt` means no SSRC was received, as distinct from an empty one; both leave nothing
  // after "SSRC: ".
  T::Text ssrc;
  int64_t cseq;
  const char* expected;
};

// The texts are compared byte for byte, endings included: they close with a `\r` that no `\n`
// follows, and SETUP, PLAY and FILE_SETUP carry one more `\r\n` before it than the other rows.
// Changing a line ending in a builder therefore fails here.
TEST_F(TCPSocketRequestBuildersTest, GoldenBytesOfEveryRequestWithAnSsrc) {
  info_->setOpenPath("/storage/emulated/0/Pivra/report.pdf");
  info_->setControlstatus(0);
  // The two types differ on purpose: the request with `sender=0` must show 2 and the answer with
  // `sender=1` must show 6, so a builder reading the wrong field is noticed.
  info_->setControltype(2);
  info_->setSendControltype(6);

  // Adapts a builder without session state. The function pointer is captured by value, since the
  // parameter `f` is gone once the outer lambda returns.
  auto plain = [](SessionData (*f)(const T::Text&, const T::Text&, int64_t)) {
    return [f](const T::Text& ip, const T::Text& s, int64_t n, const NetServiceInfo&) { return f(ip, s, n); };
  };
  auto withInfo = [](SessionData (*f)(const T::Text&, const T::Text&, int64_t, const NetServiceInfo&)) {
    return [f](const T::Text& ip, const T::Text& s, int64_t n, const NetServiceInfo& i) { return f(ip, s, n, i); };
  };

  // Rows with the same SSRC and number differ in the request word, the ending and the extra lines.
  // The last row's 9000000000 is above 4294967295, the largest unsigned 32-bit value, so a
  // narrower counter would print another number.
  const SsrcCase cases[] = {
      {"ACTIVE", plain(&T::doActiveWithServiceIPSsrcCseq), "1234567", 42,
       "ACTIVE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r"},
      {"TEARDOWN", plain(&T::doTeardownWithServiceIPSsrcCseq), "1234567", 42,
       "TEARDOWN qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r"},
      {"BYE", plain(&T::doByeWithServiceIPSsrcCseq), "1234567", 42,
       "BYE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r"},
      {"FILE_ANNOUNCE", plain(&T::serverInfoWithServiceIPSsrcCseq), "1234567", 42,
       "FILE_ANNOUNCE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r"},
      {"DESCRIBE", plain(&T::doDescribeWithServiceIPSsrcCseq), "1234567", 42,
       "DESCRIBE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r"},
      {"SETUP", plain(&T::doSetupWithServiceIPSsrcCseq), "1234567", 42,
       "SETUP qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r\n\r"},
      {"PLAY", plain(&T::doPlayWithServiceIPSsrcCseq), "1234567", 42,
       "PLAY qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r\n\r"},
      {"FILE_SETUP", plain(&T::doFileSetupWithServiceIPSsrcCseq), "1234567", 42,
       "FILE_SETUP qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n\r\n\r"},
      {"FILE_PLAY", withInfo(&T::openFileWithServiceIPSsrcCseq), "1234567", 42,
       "FILE_PLAY qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n"
       "path: /storage/emulated/0/Pivra/report.pdf\r\nopenSelf: false\r\n\r"},
      {"MODERATOR_CONTROL request", withInfo(&T::getModeratorControlSsrcCseq), "1234567", 42,
       "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n"
       "sender=0\r\ncontrolstatus=0\r\ncontroltype=2\r\n\r"},
      {"MODERATOR_CONTROL answer", withInfo(&T::getSendModeratorControlSsrcCseq), "1234567", 42,
       "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 42\r\nSSRC: 1234567\r\n"
       "sender=1\r\ncontrolstatus=0\r\ncontroltype=6\r\n\r"},
      // An SSRC never received is written as nothing: no word the receiver would take for one.
      {"ACTIVE without SSRC", plain(&T::doActiveWithServiceIPSsrcCseq), std::nullopt, 1,
       "ACTIVE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 1\r\nSSRC: \r\n\r"},
      {"TEARDOWN without SSRC", plain(&T::doTeardownWithServiceIPSsrcCseq), std::nullopt, 2,
       "TEARDOWN qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 2\r\nSSRC: \r\n\r"},
      {"SETUP without SSRC", plain(&T::doSetupWithServiceIPSsrcCseq), std::nullopt, 1,
       "SETUP qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 1\r\nSSRC: \r\n\r\n\r"},
      {"MODERATOR_CONTROL without SSRC", withInfo(&T::getModeratorControlSsrcCseq), std::nullopt, 3,
       "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 3\r\nSSRC: \r\n"
       "sender=0\r\ncontrolstatus=0\r\ncontroltype=2\r\n\r"},
      {"FILE_PLAY without SSRC", withInfo(&T::openFileWithServiceIPSsrcCseq), std::nullopt, 4,
       "FILE_PLAY qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 4\r\nSSRC: \r\n"
       "path: /storage/emulated/0/Pivra/report.pdf\r\nopenSelf: false\r\n\r"},
      // An empty SSRC is written as it is.
      {"BYE with empty SSRC", plain(&T::doByeWithServiceIPSsrcCseq), "", 9,
       "BYE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 9\r\nSSRC: \r\n\r"},
      // The counter never wraps into 32 bits.
      {"TEARDOWN with a large number", plain(&T::doTeardownWithServiceIPSsrcCseq), "-5", 9000000000,
       "TEARDOWN qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 9000000000\r\nSSRC: -5\r\n\r"},
  };
  for (const auto& c : cases) {
    // The address is the same for all rows; `info_` is used only by the builders wrapped with
    // `withInfo`.
    EXPECT_EQ(str(c.build("192.168.1.20", c.ssrc, c.cseq, *info_)), c.expected) << c.name;
  }
  // Nothing missing goes out as a word: without an address and an SSRC both are empty.
  std::vector<std::string> texts;
  // The table is run a second time with neither address nor SSRC, whatever the row itself holds,
  // so each new row is covered here as well.
  for (const auto& c : cases) texts.push_back(str(c.build(std::nullopt, std::nullopt, c.cseq, *info_)));
  // ANNOUNCE and OPTIONS have tables of their own below and are added by hand; a further builder
  // outside this table needs the same.
  texts.push_back(str(T::doAnnounceWithServiceIPSsrcCseq(std::nullopt, std::nullopt, 1, *info_)));
  texts.push_back(str(T::requestOptionWithServiceIPScreenCodeCseq(std::nullopt, std::nullopt, 1, *info_)));
  for (const auto& t : texts) {
    // "(null)" is the word that formatting a missing text can leave behind.
    EXPECT_EQ(t.find("(null)"), std::string::npos) << t;
    EXPECT_NE(t.find(" qrtsp:// QRTSP/2.0\r\n"), std::string::npos) << t;
  }
}

// Both messages take `controlstatus` from the same field but their type from different ones: with
// 5 and 2 set, the request says 5 and the answer 2, each with status 1.
TEST_F(TCPSocketRequestBuildersTest, ModeratorControlNumbersComeFromTheSessionState) {
  info_->setControlstatus(1);  // a withdrawal carries whatever type is held
  info_->setControltype(5);
  info_->setSendControltype(2);
  EXPECT_EQ(str(T::getModeratorControlSsrcCseq("192.168.1.20", "77", 5, *info_)),
            "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 5\r\nSSRC: 77\r\n"
            "sender=0\r\ncontrolstatus=1\r\ncontroltype=5\r\n\r");
  EXPECT_EQ(str(T::getSendModeratorControlSsrcCseq("192.168.1.20", "77", 6, *info_)),
            "MODERATOR_CONTROL qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 6\r\nSSRC: 77\r\n"
            "sender=1\r\ncontrolstatus=1\r\ncontroltype=2\r\n\r");
}

TEST_F(TCPSocketRequestBuildersTest, FilePlayPathCannotInjectALine) {
  // Two line breaks and a control character stand in the path. The builder removes these
  // characters and keeps the rest, so "TEARDOWN ..." is joined to "a.pdf" on the one path line and
  // `openSelf` still follows on the next.
  info_->setOpenPath("/pub/a.pdf\r\nTEARDOWN qrtsp://192.168.1.20 QRTSP/2.0\r\n\x01");
  EXPECT_EQ(str(T::openFileWithServiceIPSsrcCseq("192.168.1.20", "1", 4, *info_)),
            "FILE_PLAY qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 4\r\nSSRC: 1\r\n"
            "path: /pub/a.pdfTEARDOWN qrtsp://192.168.1.20 QRTSP/2.0\r\nopenSelf: false\r\n\r");
}

// ---- ANNOUNCE --------------------------------------------------------------------------------

struct AnnounceCase {
  const char* name;
  // Sizes are fractional in the session state but whole numbers in the request.
  double width, height;
  T::Text ssrc;
  const char* expected;
};

// Content-Length counts the lines from "m=video" up to "AudioOn=integer:1", without the closing
// `\r\n\r`. For 1920 by 1080 the lines with their breaks are 24 + 20 + 21 + 29 + 22, and the last
// has 17 characters: 133. Height 768 has one digit fewer, giving 132, and 0 by 0 has six fewer,
// giving 127.
TEST_F(TCPSocketRequestBuildersTest, GoldenBytesOfAnnounce) {
  const AnnounceCase cases[] = {
      {"full HD", 1920, 1080, "1234567",
       "ANNOUNCE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 12\r\nSSRC: 1234567\r\n"
       "Content-Length: 133\r\nContent-Type: application/sdp\r\n"
       "m=video 0 QRTP/AVP 116\r\nWidth=integer:1920\r\nHeight=integer:1080\r\n"
       "Mimetype=string:\"video/avc\"\r\nFramerate=integer:30\r\nAudioOn=integer:1\r\n\r"},
      {"fractional width rounds to a whole number", 1366.4, 768, "1234567",
       "ANNOUNCE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 12\r\nSSRC: 1234567\r\n"
       "Content-Length: 132\r\nContent-Type: application/sdp\r\n"
       "m=video 0 QRTP/AVP 116\r\nWidth=integer:1366\r\nHeight=integer:768\r\n"
       "Mimetype=string:\"video/avc\"\r\nFramerate=integer:30\r\nAudioOn=integer:1\r\n\r"},
      {"no SSRC yet, no main screen", 0, 0, std::nullopt,
       "ANNOUNCE qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 12\r\nSSRC: \r\n"
       "Content-Length: 127\r\nContent-Type: application/sdp\r\n"
       "m=video 0 QRTP/AVP 116\r\nWidth=integer:0\r\nHeight=integer:0\r\n"
       "Mimetype=string:\"video/avc\"\r\nFramerate=integer:30\r\nAudioOn=integer:1\r\n\r"},
  };
  for (const auto& c : cases) {
    info_->setCastWidth(c.width);
    info_->setCastHeight(c.height);
    EXPECT_EQ(str(T::doAnnounceWithServiceIPSsrcCseq("192.168.1.20", c.ssrc, 12, *info_)), c.expected) << c.name;
  }
  // The last row left the size at 0 by 0, so it is set again before the body is read on its own.
  info_->setCastWidth(1920);
  info_->setCastHeight(1080);
  // The body alone ends without a line break; this is exactly the text of 133 characters that the
  // full HD row announces.
  EXPECT_EQ(T::getAnnounceInfo(*info_),
            "m=video 0 QRTP/AVP 116\r\nWidth=integer:1920\r\nHeight=integer:1080\r\n"
            "Mimetype=string:\"video/avc\"\r\nFramerate=integer:30\r\nAudioOn=integer:1");
}

// ---- OPTIONS ---------------------------------------------------------------------------------

// The expected texts below hold "{uuid}" where the fresh identifier goes and a Content-Length
// counted by hand for the version text "1.0.0".
std::string expectOptions(std::string expected, const std::string& actual) {
  // The first match is taken, and the name is written before the identifier, so a row's device
  // name must not itself contain "uuid: ".
  const auto u = actual.find("uuid: ");
  // The placeholder is left in place, so a request without an identifier fails the comparison.
  if (u == std::string::npos) return expected;
  // 6 skips "uuid: ", and 36 is the length of a UUID in text form. An identifier of another length
  // leaves the two texts different.
  const std::string id = actual.substr(u + 6, 36);
  const auto p = expected.find("{uuid}");
  if (p != std::string::npos) expected.replace(p, 6, id);
  // 5 is the length of "1.0.0". The version occurs once in the body, so its extra length is added
  // once: with "1.10.0" the difference is 1, and a written 128 becomes 129.
  const long delta = static_cast<long>(std::strlen(PIVRA_VERSION_TEXT)) - 5;
  const auto l = expected.find("Content-Length: ");
  if (l != std::string::npos && delta != 0) {
    const auto e = expected.find("\r\n", l);
    // 16 is the length of "Content-Length: ", so the digits begin at `l + 16` and run up to the
    // line break at `e`; for "128" that is 3 characters.
    const long n = std::stol(expected.substr(l + 16, e - l - 16)) + delta;
    expected.replace(l + 16, e - l - 16, std::to_string(n));
  }
  return expected;
}

struct OptionsCase {
  const char* name;
  std::optional<std::string> deviceName;  // user default; nullopt: absent
  // A code that is present and not empty puts a Code line in the body in place of the From line.
  T::Text code;
  // Written only when it is not empty and the receiver's address is in `connected`; otherwise the
  // whole line is left out, unlike in the other requests, which keep an empty "SSRC: ".
  T::Text ssrc;
  std::vector<std::string> connected;
  const char* expected;
};

// These are macros because adjacent literals, the version text among them, are joined at compile
// time. This one stops after Cseq so that a row can put an SSRC line before Content-Length; its
// address and number must match the call in the loop.
#define OPTIONS_HEAD "OPTIONS qrtsp://192.168.1.20 QRTSP/2.0\r\nCseq: 2\r\n"
#define OPTIONS_PUBLIC                                                                                  \
  "Public:ACTIVE,MODERATOR_CONTROL,ANNOUNCE,DESCRIBE,SETUP,PLAY,BYE,TEARDOWN,FILE_ANNOUNCE,FILE_SETUP," \
  "FILE_PLAY\r\nContent-Type: application/sdp\r\n"
// The counted body starts here. Up to and including the Os line it has 27 + 21 = 48 units for
// version "1.0.0".
#define OPTIONS_BODY_HEAD "Version: sender v20210311\r\nOs: macospivra" PIVRA_VERSION_TEXT "\r\n"

// Content-Length here includes the closing `\r\n\r`, unlike in ANNOUNCE. With a From line the name
// counts twice, so n units give 110 + 2n: "Office-PC" has 9, hence 128, and a name cut to 20 gives
// 150. With a Code line the length is 110 plus the name plus the code: 110 + 9 + 6 = 125. Control
// characters are gone before counting, so "12\r\n34" counts as 4 and gives 123.
TEST_F(TCPSocketRequestBuildersTest, GoldenBytesOfOptions) {
  const OptionsCase cases[] = {
      {"picked from the list: From with the name", "Office-PC", std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 128\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nFrom: Office-PC\r\n\r"},
      {"empty code counts as none", "Office-PC", "", std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 128\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nFrom: Office-PC\r\n\r"},
      {"typed code: Code and no From", "Office-PC", "123456", std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 125\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nCode: 123456\r\n\r"},
      {"25-unit name is cut to 20", "ABCDEFGHIJKLMNOPQRSTUVWXY", std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 150\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: ABCDEFGHIJKLMNOPQRST\r\nuuid: {uuid}\r\nFrom: ABCDEFGHIJKLMNOPQRST\r\n\r"},
      {"20-unit name is sent whole", "ABCDEFGHIJKLMNOPQRST", std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 150\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: ABCDEFGHIJKLMNOPQRST\r\nuuid: {uuid}\r\nFrom: ABCDEFGHIJKLMNOPQRST\r\n\r"},
      {"stored empty name is used", "", std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 110\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: \r\nuuid: {uuid}\r\nFrom: \r\n\r"},
      {"absent name: the host's name", std::nullopt, std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 126\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: host-box\r\nuuid: {uuid}\r\nFrom: host-box\r\n\r"},
      // "Büro-Rechner": 12 UTF-16 units in 13 bytes; the length counts units.
      {"non-ASCII name counts UTF-16 units", "B\xC3\xBCro-Rechner", std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 134\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: B\xC3\xBCro-Rechner\r\nuuid: {uuid}\r\nFrom: B\xC3\xBCro-Rechner\r\n\r"},
      // Six CJK characters: 6 units in 18 bytes.
      {"CJK name", "\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91", "654321",
       std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 122\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: \xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91\r\nuuid: {uuid}\r\n"
                    "Code: 654321\r\n\r"},
      // 19 letters and an emoji whose pair would be split at unit 20: the emoji goes whole.
      {"surrogate pair at unit 20 is not split", "aaaaaaaaaaaaaaaaaaa\xF0\x9F\x98\x80tail", std::nullopt, std::nullopt,
       {},
       OPTIONS_HEAD "Content-Length: 148\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: aaaaaaaaaaaaaaaaaaa\r\nuuid: {uuid}\r\nFrom: aaaaaaaaaaaaaaaaaaa\r\n\r"},
      // 18 letters and the emoji fill exactly 20 units.
      {"surrogate pair ending at unit 20 is kept", "aaaaaaaaaaaaaaaaaa\xF0\x9F\x98\x80tail", std::nullopt,
       std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 150\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: aaaaaaaaaaaaaaaaaa\xF0\x9F\x98\x80\r\nuuid: {uuid}\r\n"
                    "From: aaaaaaaaaaaaaaaaaa\xF0\x9F\x98\x80\r\n\r"},
      {"control characters in the name are removed", "Evil\r\nCode: 1", std::nullopt, std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 132\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: EvilCode: 1\r\nuuid: {uuid}\r\nFrom: EvilCode: 1\r\n\r"},
      {"control characters in the code are removed", "Office-PC", "12\r\n34", std::nullopt, {},
       OPTIONS_HEAD "Content-Length: 123\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nCode: 1234\r\n\r"},
      {"SSRC to a receiver that accepted us before", "Office-PC", std::nullopt, "556677",
       {"192.168.1.9", "192.168.1.20"},
       OPTIONS_HEAD "SSRC: 556677\r\nContent-Length: 128\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nFrom: Office-PC\r\n\r"},
      {"no SSRC to another receiver", "Office-PC", std::nullopt, "556677", {"192.168.1.9"},
       OPTIONS_HEAD "Content-Length: 128\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nFrom: Office-PC\r\n\r"},
      {"no SSRC line for an empty SSRC", "Office-PC", std::nullopt, "", {"192.168.1.20"},
       OPTIONS_HEAD "Content-Length: 128\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nFrom: Office-PC\r\n\r"},
      {"no SSRC line before any SSRC arrived", "Office-PC", std::nullopt, std::nullopt, {"192.168.1.20"},
       OPTIONS_HEAD "Content-Length: 128\r\n" OPTIONS_PUBLIC OPTIONS_BODY_HEAD
                    "Model: Office-PC\r\nuuid: {uuid}\r\nFrom: Office-PC\r\n\r"},
  };
  auto& standard = defaults::Defaults::standard();
  for (const auto& c : cases) {
    // A stored empty name and an absent one are different cases: the first is sent as it is, the
    // second falls back to the host's name. Removing the key also clears what the row before
    // stored.
    if (c.deviceName) standard.setString("deviceName", *c.deviceName);
    else standard.removeObjectForKey("deviceName");
    // Both values are set for every row, empty ones too, so no SSRC or address list carries over
    // from the row before.
    info_->setSsrc(c.ssrc);
    info_->setConnectedIP(c.connected);
    const std::string actual = str(T::requestOptionWithServiceIPScreenCodeCseq("192.168.1.20", c.code, 2, *info_));
    // The request supplies only its identifier to the expected text; everything else, the length
    // included, comes from the row and the version.
    EXPECT_EQ(actual, expectOptions(c.expected, actual)) << c.name;
  }
}

// Two requests are built from the same state, so the identifier alone can make them differ.
TEST_F(TCPSocketRequestBuildersTest, OptionsCarriesAFreshLowerCaseUuidEachTime) {
  defaults::Defaults::standard().setString("deviceName", "Office-PC");
  auto uuidOf = [&] {
    const std::string s = str(T::requestOptionWithServiceIPScreenCodeCseq("192.168.1.20", std::nullopt, 1, *info_));
    const auto p = s.find("\r\nuuid: ");
    // This has to be `EXPECT`, since the `ASSERT` macros return without a value and cannot be used
    // in a lambda that returns a string.
    EXPECT_NE(p, std::string::npos);
    // The search starts 2 further on, past the break that opens the uuid line; otherwise it would
    // find that same break. The value then begins at `p + 8`, after the 8 characters of the
    // searched text.
    const auto e = s.find("\r\n", p + 2);
    return s.substr(p + 8, e - p - 8);
  };
  const std::string a = uuidOf(), b = uuidOf();
  EXPECT_EQ(a.size(), 36u);
  // Hexadecimal digits are the only letters in a UUID, so finding none of A to F means it is in
  // lower case.
  EXPECT_EQ(a.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(a, b);
}

// ---- the computer's name --------------------------------------------------------------------

TEST(ComputerNameTest, PrettyNameFromMachineInfoElseHostName) {
  test::ScratchConfig config;
  const auto file = config.dir() / "machine-info";
  {
    // The inner block closes the stream, so the text is written out before the name is read from
    // the file.
    std::ofstream out(file);
    // In the file the value stands in double quotes with its inner quotes escaped by backslashes.
    // The outer quotes and the backslashes must be gone from the result, and the lines around it
    // must not matter.
    out << "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Anna's \\\"Work\\\" Laptop\"\nCHASSIS=laptop\n";
  }
  EXPECT_EQ(hostPrettyName(file), "Anna's \"Work\" Laptop");

  // Zeroed, with one byte held back from the call, so the name is terminated even if it had to be
  // cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  {
    // Opening the file again empties it, so the earlier name cannot be found any more.
    std::ofstream out(file);
    // The key is there but has no value, which counts as having no pretty name.
    out << "CHASSIS=desktop\nPRETTY_HOSTNAME=\n";
  }
  EXPECT_EQ(hostPrettyName(file), host);
  EXPECT_EQ(hostPrettyName(config.dir() / "missing"), host);
}

}  // namespace
}  // namespace pivra
