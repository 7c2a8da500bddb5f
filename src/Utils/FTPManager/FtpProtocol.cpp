/*
 * Turns numbered FTP commands into command lines, and the server's bytes into replies that can be
 * checked against those commands. ftpCommandLine() builds a line or refuses it, and
 * ftpCommandLineForLog() gives the form fit for a log. In the other direction FtpReplyReader
 * gathers bytes until whole replies come out, isAcceptedReply() looks their code up in the packed
 * table, and parsePassiveReply() and parseSizeReply() read values from the reply text. Only the
 * reader keeps state between calls.
 */
#include "Utils/FTPManager/FtpProtocol.h"

#include <limits>

namespace pivra::ftp {

// Indexed by command number, so the entries must stay in the order of FtpCommandType; an entry
// inserted without renumbering shifts the accepted codes of every command after it.
const std::array<int64_t, kFtpCommandCount> kFtpAcceptedReplyCodes = {
    220000,  // welcome: 220, or a first line whose code reads as 0
    200,     // NOOP
    331,     // USER
    230,     // PASS
    250,     // CWD
    257,     // PWD
    0,       // CDUP: every reply is an error
    200,     // TYPE I
    213550,  // SIZE: the size, or no such file
    227,     // PASV
    200,     // PORT
    257,     // MKD
    250,     // RMD
    250,     // DELE
    350,     // RNFR
    250,     // RNTO
    150,     // MLSD
    350,     // REST
    150,     // RETR
    150125,  // STOR: opening, or already open
    150125,  // APPE
    225226,  // ABOR
    221451,  // QUIT
};

std::vector<int> decodeAcceptedReplyCodes(int64_t packed) {
  std::vector<int> codes;
  // 150125 yields 125 and then 150. The loop ends once the rest is 0, so a code of 0 can only be
  // packed below another code, as in 220000.
  while (packed > 0) {
    codes.push_back(static_cast<int>(packed % 1000));
    packed /= 1000;
  }
  return codes;
}

bool isAcceptedReply(int64_t command, int code) {
  // FtpCommandNone (-1) and numbers past the table accept no code at all.
  if (command < 0 || static_cast<size_t>(command) >= kFtpCommandCount) return false;
  for (int c : decodeAcceptedReplyCodes(kFtpAcceptedReplyCodes[static_cast<size_t>(command)])) {
    if (c == code) return true;
  }
  return false;
}

// ---- command lines ---------------------------------------------------------------------------

bool isSafeFtpArgument(std::string_view argument) {
  for (char c : argument) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Adds or removes at most one slash at the joint: "/a" and "b", or "/a/" and "/b", both give
// "/a/b". An empty directory returns the name unchanged.
std::string joinPathComponents(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out(directory);
  const bool dirSlash = out.back() == '/';
  const bool nameSlash = !name.empty() && name.front() == '/';
  if (dirSlash && nameSlash) name.remove_prefix(1);
  else if (!dirSlash && !nameSlash) out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> ftpCommandLine(int64_t command, const FtpCommandArguments& a) {
  auto with = [](std::string_view verb, const std::string& argument) -> std::optional<std::string> {
    // A bad argument voids the whole command instead of being cleaned, so callers must handle the
    // empty result.
    if (!isSafeFtpArgument(argument)) return std::nullopt;
    return std::string(verb) + " " + argument;
  };
  switch (command) {
    case FtpCommandNOOP: return "NOOP";
    case FtpCommandUSER: return with("USER", a.user);
    case FtpCommandPASS: return with("PASS", a.password);
    case FtpCommandCWD: return with("CWD", a.diskPath);
    case FtpCommandPWD: return "PWD";
    case FtpCommandCDUP: return "CDUP";
    case FtpCommandTYPE: return "TYPE I";
    // The bare file name is resolved by the server against its working directory, so CWD has to
    // come first; MKD, RNFR and RNTO carry the joined path instead.
    case FtpCommandSIZE: return with("SIZE", a.fileName);
    case FtpCommandPASV: return "PASV";
    case FtpCommandPORT: return with("PORT", a.dataHost + ":" + std::to_string(a.dataPort));
    case FtpCommandMKD: return with("MKD", joinPathComponents(a.diskPath, a.fileName));
    case FtpCommandRMD: return with("RMD", a.fileName);
    case FtpCommandDELE: return with("DELE", a.fileName);
    case FtpCommandRNFR: return with("RNFR", joinPathComponents(a.diskPath, a.fileName));
    case FtpCommandRNTO: return with("RNTO", joinPathComponents(a.diskPath, a.newName));
    case FtpCommandMLSD: return with("MLSD", a.fileName);
    case FtpCommandREST: return "REST " + std::to_string(a.fsize);
    case FtpCommandRETR: return with("RETR", a.fileName);
    case FtpCommandSTOR: return with("STOR", a.fileName);
    case FtpCommandAPPE: return with("APPE", a.fileName);
    case FtpCommandABOR: return "ABOR";
    case FtpCommandQUIT: return "QUIT";
    default: return std::nullopt;
  }
}

std::string ftpCommandLineForLog(std::string_view line) {
  // The check of the fifth character keeps the match to the verb itself: "PASS x" is cut, while a
  // longer word that merely starts with PASS is logged whole.
  if (line.size() >= 4 && line.substr(0, 4) == "PASS" && (line.size() == 4 || line[4] == ' ')) return "PASS";
  return std::string(line);
}

// ---- replies ---------------------------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that begins with three digits, else 0.
int lineCode(std::string_view line) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string lineText(std::string_view line) { return line.size() > 4 ? std::string(line.substr(4)) : std::string(); }

}  // namespace

std::string FtpReply::fullText() const {
  std::string out;
  for (const auto& l : lines) {
    // The separator is checked too, so a middle line such as "2024 files" keeps its digits
    // although lineCode() reads 202 from it.
    const bool coded = lineCode(l) != 0 && (l.size() == 3 || l[3] == ' ' || l[3] == '-');
    const std::string t = coded ? lineText(l) : l;
    if (t.empty()) continue;
    if (!out.empty()) out += " ";
    out += t;
  }
  return out;
}

// The only way out of the failed state; it also drops any half-read line or reply.
void FtpReplyReader::reset() {
  partial_.clear();
  open_.reset();
  failed_ = false;
}

std::vector<FtpReply> FtpReplyReader::feed(std::string_view bytes) {
  std::vector<FtpReply> out;
  if (failed_) return out;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const size_t take = lf == std::string_view::npos ? bytes.size() : lf;
    // Checked before appending, so partial_ never outgrows the limit even if no LF ever comes. A
    // CR counts towards it. Replies completed earlier in the same call are still returned.
    if (partial_.size() + take > kMaxLineBytes) {
      failed_ = true;
      partial_.clear();
      open_.reset();
      return out;
    }
    partial_.append(bytes.substr(0, take));
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    std::string line;
    // The swap also empties partial_ for the next line.
    line.swap(partial_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    takeLine(std::move(line), out);
    if (failed_) return out;
  }
  return out;
}

// Works in two modes. With a reply open, each line is added to it until one carries the same code
// followed by a blank or nothing: "230-Hi", "229 x", "230 Done" become one reply with code 230,
// text "Done" and three lines. Otherwise a line opens a reply or is a complete one by itself.
void FtpReplyReader::takeLine(std::string line, std::vector<FtpReply>& out) {
  if (open_) {
    const int code = lineCode(line);
    const bool last = code == open_->code && (line.size() == 3 || line[3] == ' ');
    if (open_->lines.size() >= kMaxReplyLines) {
      failed_ = true;
      open_.reset();
      return;
    }
    // The text has to be copied out before the line is moved into the list.
    if (last) open_->text = lineText(line);
    open_->lines.push_back(std::move(line));
    if (last) {
      out.push_back(std::move(*open_));
      // Moving from the optional leaves it engaged; without the reset the next reply's lines would
      // be added to this one.
      open_.reset();
    }
    return;
  }
  if (line.empty()) return;
  FtpReply reply;
  reply.code = lineCode(line);
  if (reply.code != 0 && line.size() > 3 && line[3] == '-') {
    reply.lines.push_back(std::move(line));
    open_ = std::move(reply);
    return;
  }
  reply.text = reply.code != 0 ? lineText(line) : line;
  reply.lines.push_back(std::move(line));
  out.push_back(std::move(reply));
}

// ---- reply values ----------------------------------------------------------------------------

std::optional<PassiveAddress> parsePassiveReply(std::string_view text) {
  size_t start = text.rfind('(');
  if (start != std::string_view::npos) {
    ++start;
  } else {
    start = 0;
    while (start < text.size() && !isDigit(text[start])) ++start;
  }
  int numbers[6];
  size_t pos = start;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return std::nullopt;
      ++pos;
    }
    size_t digits = 0;
    int value = 0;
    // Stopping at four digits keeps the value from overflowing, while the fourth digit still shows
    // that the number is too long.
    while (pos < text.size() && isDigit(text[pos]) && digits < 4) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    numbers[i] = value;
  }
  // A seventh number would mean this is not the address we think it is.
  if (pos < text.size() && (text[pos] == ',' || isDigit(text[pos]))) return std::nullopt;
  // 19,137 gives 19 * 256 + 137 = 5001; the largest pair, 255,255, gives 65535 and still fits the
  // 16-bit port.
  const int port = numbers[4] * 256 + numbers[5];
  if (port == 0) return std::nullopt;
  PassiveAddress a;
  a.host = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "." +
           std::to_string(numbers[3]);
  a.port = static_cast<uint16_t>(port);
  return a;
}

std::optional<uint64_t> parseSizeReply(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a final 5 is accepted as
    // the 64-bit maximum, and a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace pivra::ftp
