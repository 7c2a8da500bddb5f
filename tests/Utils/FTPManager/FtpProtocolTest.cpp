// The FTP dialogue as data: reply codes, replies cut from arbitrary reads, PASV, SIZE, command
// lines and the server path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/FTPManager/FtpProtocol.h"
#include "Utils/FTPManager/FtpServerPath.h"

namespace pivra::ftp {
namespace {

// Accepted codes are packed as groups of three decimal digits and read from the low end: 213550
// gives 213550 % 1000 = 550, then 213. A zero group counts while a higher one follows, so 220000
// gives 0 and 220, but 0 alone gives no codes.
TEST(FtpReplyCodes, BaseThousandDecoding) {
  struct Row {
    int64_t packed;
    std::vector<int> codes;
  };
  const Row rows[] = {
      {220000, {0, 220}}, {213550, {550, 213}}, {0, {}}, {200, {200}}, {221451, {451, 221}}, {150125, {125, 150}},
  };
  for (const auto& r : rows) EXPECT_EQ(decodeAcceptedReplyCodes(r.packed), r.codes) << r.packed;
}

TEST(FtpReplyCodes, AcceptedPerCommand) {
  struct Row {
    int64_t command;
    int code;
    bool accepted;
  };
  // The greeting also accepts 0, the code the reader gives a first line without one. SIZE accepts
  // 550, since a file not yet on the server is an ordinary answer before an upload. The last two
  // rows pass bare numbers, for which not even 200 is accepted.
  const Row rows[] = {
      {FtpCommandWelcome, 220, true},  {FtpCommandWelcome, 0, true},    {FtpCommandWelcome, 421, false},
      {FtpCommandUSER, 331, true},     {FtpCommandUSER, 230, false},    {FtpCommandPASS, 230, true},
      {FtpCommandPASS, 530, false},    {FtpCommandCWD, 250, true},      {FtpCommandCWD, 550, false},
      {FtpCommandCDUP, 250, false},    {FtpCommandCDUP, 200, false},    {FtpCommandCDUP, 0, false},
      {FtpCommandTYPE, 200, true},     {FtpCommandSIZE, 213, true},     {FtpCommandSIZE, 550, true},
      {FtpCommandSIZE, 500, false},    {FtpCommandPASV, 227, true},     {FtpCommandPASV, 229, false},
      {FtpCommandSTOR, 150, true},     {FtpCommandSTOR, 125, true},     {FtpCommandSTOR, 226, false},
      {FtpCommandAPPE, 125, true},     {FtpCommandAPPE, 553, false},    {FtpCommandQUIT, 221, true},
      {FtpCommandQUIT, 451, true},     {FtpCommandABOR, 225, true},     {FtpCommandABOR, 226, true},
      {FtpCommandREST, 350, true},     {-1, 200, false},                {23, 200, false},
  };
  for (const auto& r : rows) EXPECT_EQ(isAcceptedReply(r.command, r.code), r.accepted) << r.command << " " << r.code;
}

// ---- replies ---------------------------------------------------------------------------------

struct Expected {
  int code;
  std::string text;
  // Counts all lines of a multi-line reply, while text is that of the final line: the three-line
  // banner below gives "ready" and 3.
  size_t lines;
};

std::vector<Expected> summary(const std::vector<FtpReply>& replies) {
  std::vector<Expected> out;
  for (const auto& r : replies) out.push_back({r.code, r.text, r.lines.size()});
  return out;
}

// EXPECT_EQ on the vectors needs this. It is found through the argument's namespace, so it has to
// stay in the same one as Expected.
bool operator==(const Expected& a, const Expected& b) {
  return a.code == b.code && a.text == b.text && a.lines == b.lines;
}
// Lets gtest print a readable reply when a comparison fails, in place of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& o, const Expected& e) {
  return o << "{" << e.code << " '" << e.text << "' " << e.lines << "}";
}

// One reader takes all the reads, so a line or reply left unfinished by one read is completed by
// the next. Each reply comes out of the feed that completes it, and the order is kept.
std::vector<FtpReply> feedAll(const std::vector<std::string>& reads) {
  FtpReplyReader reader;
  std::vector<FtpReply> out;
  for (const auto& r : reads) {
    auto got = reader.feed(r);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(FtpReplyReader, RepliesAcrossReads) {
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Expected> replies;
  };
  // A reply opened by a code and "-" ends at the line with the same code and a space. In the row
  // with inner codes, " 331 not a reply", "230-also inside" and "331 neither" therefore all belong
  // to the 230 reply, which "230 done" closes as its fifth line.
  const Row rows[] = {
      {"one reply", {"220 Welcome\r\n"}, {{220, "Welcome", 1}}},
      {"two replies joined in one read", {"331 User ok\r\n230 Logged in\r\n"}, {{331, "User ok", 1}, {230, "Logged in", 1}}},
      {"a reply split inside its code", {"2", "20 hi\r\n"}, {{220, "hi", 1}}},
      {"split between CR and LF", {"220 hi\r", "\n"}, {{220, "hi", 1}}},
      {"a line not ended at the end of a read is finished by the next",
       {"200 ok\r\n250 CWD suc", "cessful\r\n"},
       {{200, "ok", 1}, {250, "CWD successful", 1}}},
      {"multi-line banner, final line answers",
       {"220-Welcome to the receiver\r\n220-second line\r\n220 ready\r\n"},
       {{220, "ready", 3}}},
      {"multi-line reply with inner lines that look like codes",
       {"230-Hello\r\n 331 not a reply\r\n230-also inside\r\n331 neither\r\n230 done\r\n"},
       {{230, "done", 5}}},
      {"multi-line reply over several reads", {"230-a\r\n", "230-b\r", "\n230", " ok\r\n"}, {{230, "ok", 3}}},
      {"'226 ' after a transfer and a reply joined", {"226 Transfer complete\r\n221 Bye\r\n"},
       {{226, "Transfer complete", 1}, {221, "Bye", 1}}},
      {"bare LF line ends", {"220 hi\n331 pw\n"}, {{220, "hi", 1}, {331, "pw", 1}}},
      {"empty lines between replies are skipped", {"\r\n220 hi\r\n\r\n"}, {{220, "hi", 1}}},
      {"a first line without a code reads as 0", {"hello there\r\n"}, {{0, "hello there", 1}}},
      {"a code without text", {"220\r\n"}, {{220, "", 1}}},
      {"nothing complete yet", {"220 no line end"}, {}},
      {"a multi-line reply not finished yet", {"220-first\r\n220-second\r\n"}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(summary(feedAll(row.reads)), row.replies) << row.name;
}

TEST(FtpReplyReader, EverySplitOfAStreamGivesTheSameReplies) {
  const std::string stream =
      "220-Pivra FTP\r\n220 ready\r\n331 Password required\r\n530-Login incorrect.\r\n530 Bye\r\n"
      "227 Entering Passive Mode (127,0,0,5,8,1).\r\n150 ok\r\n226 done\r\n";
  const auto whole = summary(feedAll({stream}));
  // Eight lines make six replies, because the 220 pair and the 530 pair are one reply each. The
  // check keeps the loop below from comparing against a wrong baseline.
  ASSERT_EQ(whole.size(), 6u);
  // Both ends are included: at 0 and at the full size one of the two reads is empty, and an empty
  // read must change nothing.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(summary(feedAll({stream.substr(0, cut), stream.substr(cut)})), whole) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(summary(feedAll(bytes)), whole) << "one byte per read";
}

TEST(FtpReplyReader, BoundsWhatItKeeps) {
  FtpReplyReader reader;
  // A line of exactly kMaxLineBytes is still allowed, and the "y" fed next is the one byte too
  // many. The bound applies although no line end has come, so a server that never sends one cannot
  // make the buffer grow without limit.
  EXPECT_TRUE(reader.feed(std::string(FtpReplyReader::kMaxLineBytes, 'x')).empty());
  EXPECT_FALSE(reader.failed());
  EXPECT_TRUE(reader.feed("y").empty());
  EXPECT_TRUE(reader.failed()) << "a line past the bound";
  EXPECT_TRUE(reader.feed("220 ok\r\n").empty()) << "nothing after failing";

  FtpReplyReader many;
  std::string lines = "230-start\r\n";
  // Together with the opening line this makes kMaxReplyLines + 1 lines, one past the bound, and
  // none of them closes the reply.
  for (size_t i = 0; i < FtpReplyReader::kMaxReplyLines; ++i) lines += "230-more\r\n";
  EXPECT_TRUE(many.feed(lines).empty());
  EXPECT_TRUE(many.failed()) << "a reply of too many lines";

  // Clears the failure and the kept text alike: the next reply is read from its first byte, with
  // none of the earlier "x" bytes before it.
  reader.reset();
  EXPECT_EQ(summary(reader.feed("220 ok\r\n")), (std::vector<Expected>{{220, "ok", 1}}));
}

// ---- reply values ----------------------------------------------------------------------------

TEST(FtpReplyValues, PassiveAddress) {
  struct Row {
    const char* text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // The port is the fifth number times 256 plus the sixth: 8,1 gives 2049 and 195,80 gives 50000.
  // The parentheses are optional and text before the numbers is skipped. Too few or too many
  // numbers, an empty or negative one, one above 255, and port 0 are all refused.
  const Row rows[] = {
      {"Entering Passive Mode (10,0,0,2,8,1)", true, "10.0.0.2", 2049},
      {"Entering Passive Mode (127,0,0,5,195,80).", true, "127.0.0.5", 50000},
      {"Entering Passive Mode 10,0,0,2,8,1", true, "10.0.0.2", 2049},
      {"=(1,2,3,4,255,255)", true, "1.2.3.4", 65535},
      {"(junk (10,0,0,2,0,21)", true, "10.0.0.2", 21},
      {"Entering Passive Mode (10,0,0,2,8)", false, "", 0},
      {"Entering Passive Mode (10,0,0,2)", false, "", 0},
      {"Entering Passive Mode ()", false, "", 0},
      {"Entering Passive Mode", false, "", 0},
      {"(10,0,0,256,8,1)", false, "", 0},
      {"(10,0,0,2,8,1000)", false, "", 0},
      {"(10,0,0,2,0,0)", false, "", 0},
      {"(10,0,0,2,8,1,7)", false, "", 0},
      {"(10,,0,2,8,1)", false, "", 0},
      {"(-1,0,0,2,8,1)", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& r : rows) {
    const auto a = parsePassiveReply(r.text);
    // Stops the test on a mismatch; a refused row has no address, so the loop moves on before a is
    // dereferenced.
    ASSERT_EQ(a.has_value(), r.ok) << r.text;
    if (!a) continue;
    EXPECT_EQ(a->host, r.host) << r.text;
    EXPECT_EQ(a->port, r.port) << r.text;
  }
}

TEST(FtpReplyValues, Size) {
  struct Row {
    const char* text;
    std::optional<uint64_t> size;
  };
  // The largest 64-bit value still fits, and one more is refused instead of wrapping round to 0.
  // Spaces around the number are ignored, but anything else makes the whole text invalid, so
  // "12abc" is not read as 12. A size of 0 is a real answer, distinct from no value.
  const Row rows[] = {
      {"1048576", 1048576},       {" 42 ", 42},           {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}}, {"12abc", {}},          {"", {}}, {"-5", {}},
      {"File not found", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(parseSizeReply(r.text), r.size) << r.text;
}

// ---- command lines ---------------------------------------------------------------------------

TEST(FtpCommandLines, LinesAndArgumentChecks) {
  FtpCommandArguments a;
  a.user = "sim";
  a.password = "s3cr:et";
  // The doubled slash is deliberate input: the CWD, MKD, RNFR and RNTO lines below must pass it on
  // unchanged.
  a.diskPath = "//share/";
  a.fileName = "a b.pdf";
  a.newName = "c.pdf";
  a.dataHost = "10.0.0.2";
  a.dataPort = 2049;
  a.fsize = 1048576;
  struct Row {
    int64_t command;
    std::optional<std::string> line;
  };
  // The greeting has no line, because the server speaks first. SIZE, STOR, APPE, RETR and DELE
  // send the bare file name, which the server resolves against the directory set by CWD, while
  // MKD, RNFR and RNTO send the directory joined with the name.
  const Row rows[] = {
      {FtpCommandWelcome, std::nullopt},
      {FtpCommandNOOP, "NOOP"},
      {FtpCommandUSER, "USER sim"},
      {FtpCommandPASS, "PASS s3cr:et"},
      {FtpCommandCWD, "CWD //share/"},
      {FtpCommandPWD, "PWD"},
      {FtpCommandCDUP, "CDUP"},
      {FtpCommandTYPE, "TYPE I"},
      {FtpCommandSIZE, "SIZE a b.pdf"},
      {FtpCommandPASV, "PASV"},
      {FtpCommandPORT, "PORT 10.0.0.2:2049"},
      {FtpCommandMKD, "MKD //share/a b.pdf"},
      {FtpCommandRMD, "RMD a b.pdf"},
      {FtpCommandDELE, "DELE a b.pdf"},
      {FtpCommandRNFR, "RNFR //share/a b.pdf"},
      {FtpCommandRNTO, "RNTO //share/c.pdf"},
      {FtpCommandMLSD, "MLSD a b.pdf"},
      {FtpCommandREST, "REST 1048576"},
      {FtpCommandRETR, "RETR a b.pdf"},
      {FtpCommandSTOR, "STOR a b.pdf"},
      {FtpCommandAPPE, "APPE a b.pdf"},
      {FtpCommandABOR, "ABOR"},
      {FtpCommandQUIT, "QUIT"},
      {23, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ftpCommandLine(r.command, a), r.line) << r.command;

  // A line break ends an FTP command, so "x\r\nDELE y" sent as an argument would reach the server
  // as two commands. The last string is built with its length, because a plain literal would stop
  // at the NUL.
  for (const std::string& bad : {std::string("x\r\nDELE y"), std::string("x\ny"), std::string("x\ry"), std::string("x\0y", 3)}) {
    for (auto field : {&FtpCommandArguments::user, &FtpCommandArguments::password, &FtpCommandArguments::diskPath,
                       &FtpCommandArguments::fileName}) {
      // A fresh copy for each case, so just one field is bad at a time.
      FtpCommandArguments b = a;
      b.*field = bad;
      for (int64_t c : {FtpCommandUSER, FtpCommandPASS, FtpCommandCWD, FtpCommandSIZE, FtpCommandSTOR, FtpCommandAPPE}) {
        const auto line = ftpCommandLine(c, b);
        // Passes when there is no line at all or when the line holds none of the three bytes.
        // Commands that do not use the bad field still give their normal line.
        EXPECT_FALSE(line && line->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) << c;
      }
    }
  }
  FtpCommandArguments c = a;
  c.password = "p\r\nDELE x";
  // The whole line is refused; the bad bytes are not stripped, which would send a different
  // password from the one given.
  EXPECT_EQ(ftpCommandLine(FtpCommandPASS, c), std::nullopt);
  c.fileName = std::string("f\0g", 3);
  EXPECT_EQ(ftpCommandLine(FtpCommandSTOR, c), std::nullopt);
  EXPECT_EQ(ftpCommandLine(FtpCommandTYPE, c), "TYPE I") << "lines without the argument are unaffected";
}

TEST(FtpCommandLines, WhatTheLogShows) {
  // The password never reaches the log, while the user name does. The command has to match as a
  // whole word, so "PASSIVE x" is left as it is.
  EXPECT_EQ(ftpCommandLineForLog("PASS s3cr:et"), "PASS");
  EXPECT_EQ(ftpCommandLineForLog("PASS"), "PASS");
  EXPECT_EQ(ftpCommandLineForLog("USER sim"), "USER sim");
  EXPECT_EQ(ftpCommandLineForLog("PASSIVE x"), "PASSIVE x");
}

TEST(FtpCommandLines, JoinedPathComponents) {
  // Exactly one slash ends up at the joint, whether the directory, the name or both bring one.
  // Doubled slashes elsewhere are kept, and an empty directory adds none, so the name stays
  // relative.
  EXPECT_EQ(joinPathComponents("/share/", "a.pdf"), "/share/a.pdf");
  EXPECT_EQ(joinPathComponents("/share", "a.pdf"), "/share/a.pdf");
  EXPECT_EQ(joinPathComponents("/share/", "/a.pdf"), "/share/a.pdf");
  EXPECT_EQ(joinPathComponents("", "a.pdf"), "a.pdf");
  EXPECT_EQ(joinPathComponents("//share/", "a.pdf"), "//share/a.pdf");
}

// ---- server path -----------------------------------------------------------------------------

TEST(FtpServerPath, Split) {
  struct Row {
    const char* path;
    bool ok;
    // The fields from here on have defaults because a row with ok false is not compared any
    // further.
    std::string host = {};
    uint16_t port = 0;
    std::string dir = {};
    std::string file = {};
    std::string decoded = {};
  };
  // The host ends at the first colon and the port starts after the last one, so the "x" between
  // them is ignored. The directory runs from the first slash to the last, doubled slashes
  // included, and the rest is the file name, which must not be empty. The port has to be 1 to
  // 65535 without spaces.
  const Row rows[] = {
      {"10.0.0.2:2121/share/a.pdf", true, "10.0.0.2", 2121, "/share/", "a.pdf", "10.0.0.2:2121/share/a.pdf"},
      {"10.0.0.2:2121/a.pdf", true, "10.0.0.2", 2121, "/", "a.pdf", "10.0.0.2:2121/a.pdf"},
      {"ftp://10.0.0.2:2121/share/a%20b.pdf", true, "10.0.0.2", 2121, "/share/", "a b.pdf",
       "ftp://10.0.0.2:2121/share/a b.pdf"},
      {"10.0.0.2:2121//share/a.pdf", true, "10.0.0.2", 2121, "//share/", "a.pdf", "10.0.0.2:2121//share/a.pdf"},
      {"10.0.0.2:2121/a//b/c.pdf", true, "10.0.0.2", 2121, "/a//b/", "c.pdf", "10.0.0.2:2121/a//b/c.pdf"},
      {"127.0.0.9:21/%E6%96%87%E4%BB%B6.pdf", true, "127.0.0.9", 21, "/", "\xE6\x96\x87\xE4\xBB\xB6.pdf",
       "127.0.0.9:21/\xE6\x96\x87\xE4\xBB\xB6.pdf"},
      {"10.0.0.2:x:2121/a.pdf", true, "10.0.0.2", 2121, "/", "a.pdf", "10.0.0.2:x:2121/a.pdf"},
      {"ftp://sim:s3cr:et@10.0.0.2:21/d/a.pdf", true, "10.0.0.2", 21, "/d/", "a.pdf", "ftp://10.0.0.2:21/d/a.pdf"},
      {"10.0.0.2:65535/a.pdf", true, "10.0.0.2", 65535, "/", "a.pdf", "10.0.0.2:65535/a.pdf"},
      {"10.0.0.2:0/a.pdf", false},
      {"10.0.0.2:65536/a.pdf", false},
      {"10.0.0.2: 2121/a.pdf", false},
      {"10.0.0.2:/a.pdf", false},
      {"10.0.0.2/a.pdf", false},
      {":2121/a.pdf", false},
      {"10.0.0.2:2121/share/", false},
      {"10.0.0.2:2121", false},
      {"10.0.0.2:2121/a%2.pdf", false},
      {"10.0.0.2:2121/a%zz.pdf", false},
      {"10.0.0.2:2121/a%FF.pdf", false},
      {"", false},
  };
  for (const auto& r : rows) {
    const auto p = splitServerPath(r.path);
    // Among the refused rows, "%2." and "%zz" are not two hex digits, and %FF decodes to a byte
    // that is not valid UTF-8.
    ASSERT_EQ(p.has_value(), r.ok) << r.path;
    if (!p) continue;
    EXPECT_EQ(p->host, r.host) << r.path;
    EXPECT_EQ(p->port, r.port) << r.path;
    EXPECT_EQ(p->diskPath, r.dir) << r.path;
    EXPECT_EQ(p->fileName, r.file) << r.path;
    EXPECT_EQ(p->decoded, r.decoded) << r.path;
  }
}

TEST(FtpServerPath, EncodingRoundTrips) {
  // "100%.pdf" and "a%20b" hold a percent sign of their own, which has to be encoded as well;
  // otherwise "a%20b" would come back as "a b".
  for (const std::string& s : std::vector<std::string>{"/storage/Download", "my_file__notes_.pdf", "100%.pdf", "a b#c?.pdf",
                              "\xE6\x96\x87\xE4\xBB\xB6 \xC3\xBC.pdf", "//x//", "a%20b"}) {
    const std::string e = percentEncodePath(s);
    // In a URL "?" and "#" end the path, so a name that kept them would be cut short there.
    EXPECT_EQ(e.find_first_of(" #?"), std::string::npos) << e;
    EXPECT_EQ(percentDecode(e), std::optional<std::string>(s)) << s;
  }
  // Slashes stay as they are, since they separate the directories.
  EXPECT_EQ(percentEncodePath("a b/c"), "a%20b/c");
}

}  // namespace
}  // namespace pivra::ftp
