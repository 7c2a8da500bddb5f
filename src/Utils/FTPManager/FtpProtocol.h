#pragma once
// The FTP dialogue as data, without any I/O: the numbered commands and the reply codes each one
// accepts, the command lines with their argument checks, RFC 959 replies cut out of a byte
// stream that arrives in arbitrary pieces, and the passive-mode address of a 227 reply.
//
// Everything here reads text that came from the server; nothing throws, and every length is
// bounded before it is kept.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::ftp {

// The commands, numbered as the client's reply table. The welcome (0) is the server's greeting
// after connecting; nothing is sent for it.
enum FtpCommandType : int64_t {
  FtpCommandNone = -1,  // no reply awaited
  FtpCommandWelcome = 0,
  FtpCommandNOOP = 1,
  FtpCommandUSER = 2,
  FtpCommandPASS = 3,
  FtpCommandCWD = 4,
  FtpCommandPWD = 5,
  FtpCommandCDUP = 6,
  FtpCommandTYPE = 7,  // "TYPE I"
  FtpCommandSIZE = 8,
  FtpCommandPASV = 9,
  FtpCommandPORT = 10,
  FtpCommandMKD = 11,
  FtpCommandRMD = 12,
  FtpCommandDELE = 13,
  FtpCommandRNFR = 14,
  FtpCommandRNTO = 15,
  FtpCommandMLSD = 16,
  FtpCommandREST = 17,
  FtpCommandRETR = 18,
  FtpCommandSTOR = 19,
  FtpCommandAPPE = 20,
  FtpCommandABOR = 21,
  FtpCommandQUIT = 22,
};
inline constexpr size_t kFtpCommandCount = 23;

// The operations the client runs. Both send the local file; the resumed one continues a partial
// remote file.
enum FtpOperationType : int64_t {
  FtpOperationUpload = 7,         // CWD, TYPE I, PASV, STOR
  FtpOperationResumedUpload = 8,  // CWD, TYPE I, SIZE, PASV, APPE (STOR when nothing can be resumed)
};

// Per command, the accepted reply codes packed in base 1000 (220000: 220 and 0; 213550: 213 and
// 550; 0: none, so every reply is an error).
extern const std::array<int64_t, kFtpCommandCount> kFtpAcceptedReplyCodes;
// The base-1000 digits of a packed entry, lowest first (220000 -> {0, 220}; 0 -> {}).
std::vector<int> decodeAcceptedReplyCodes(int64_t packed);
bool isAcceptedReply(int64_t command, int code);

// ---- command lines ---------------------------------------------------------------------------
struct FtpCommandArguments {
  std::string user;
  std::string password;
  std::string diskPath;  // begins and ends with "/"
  std::string fileName;
  std::string newName;
  std::string dataHost;
  uint32_t dataPort = 0;
  uint64_t fsize = 0;
};
// True when the text can be sent as one argument: no CR, LF or NUL, which would end the command
// line early or start a command of its own.
bool isSafeFtpArgument(std::string_view argument);
// Two path components joined with one "/" between them.
std::string joinPathComponents(std::string_view directory, std::string_view name);
// The command line without its CR LF; nothing for the welcome, for a number outside the table
// and when an argument the line carries is not safe.
std::optional<std::string> ftpCommandLine(int64_t command, const FtpCommandArguments& arguments);
// What a log may show of a command line: "PASS" without its argument.
std::string ftpCommandLineForLog(std::string_view line);

// ---- replies ---------------------------------------------------------------------------------
struct FtpReply {
  int code = 0;                    // 0 when the line does not begin with three digits
  std::string text;                // the final line after its code and separator
  std::vector<std::string> lines;  // every line of the reply, without line ends
  // The text of every line, codes and separators removed, joined by blanks (what an error says).
  std::string fullText() const;
  bool preliminary() const { return code >= 100 && code < 200; }
  bool positiveCompletion() const { return code >= 200 && code < 300; }
};

// Cuts replies out of the command connection's bytes as they arrive. A line ends at LF (with or
// without the CR before it); a line not ended yet is kept for the next read. A reply whose first
// line is "ddd-" goes on until a line beginning "ddd " with the same code. Empty lines between
// replies are skipped.
class FtpReplyReader {
 public:
  static constexpr size_t kMaxLineBytes = 8192;
  static constexpr size_t kMaxReplyLines = 1000;

  // The replies completed by these bytes, in order. Once failed() nothing more is returned.
  std::vector<FtpReply> feed(std::string_view bytes);
  // A line longer than kMaxLineBytes or a reply of more than kMaxReplyLines lines came.
  bool failed() const { return failed_; }
  // Bytes of a reply begun but not complete.
  bool hasPartialReply() const { return !partial_.empty() || open_.has_value(); }
  void reset();

 private:
  void takeLine(std::string line, std::vector<FtpReply>& out);

  std::string partial_;
  std::optional<FtpReply> open_;
  bool failed_ = false;
};

// ---- reply values ----------------------------------------------------------------------------
struct PassiveAddress {
  std::string host;  // dotted, from the reply's first four numbers
  uint16_t port = 0;
};
// The six numbers h1,h2,h3,h4,p1,p2 of a 227 reply's text (after its last "(", or from its first
// digit when it has none): each 0-255, the port not 0; nothing otherwise.
std::optional<PassiveAddress> parsePassiveReply(std::string_view text);
// The size in a 213 reply's text: decimal digits only (blanks around allowed), within 64 bits.
std::optional<uint64_t> parseSizeReply(std::string_view text);

}  // namespace pivra::ftp
