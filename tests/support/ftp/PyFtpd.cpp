/*
 * Starts a Python FTP server script as a child process and reads its results back from disk. The
 * constructor lays out a temporary directory, passes its paths to the script and takes the port
 * from the child's first output line. After that the two sides share only files: the accessors
 * reread the logs and the root folder at each call, so tests poll them for progress.
 */
#include "support/ftp/PyFtpd.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/loopback.h"

namespace pivra::test::ftp {

PyFtpd::PyFtpd(PyFtpdOptions options) : options_(std::move(options)) {
  if (options_.address.empty()) options_.address = allocateLoopbackAddress();
  std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-pyftpd-XXXXXX").string();
  if (char* d = mkdtemp(tmpl.data())) scratch_ = d;
  root_ = scratch_ / "root";
  log_ = scratch_ / "commands.log";
  transferLog_ = scratch_ / "transfers.log";
  std::filesystem::create_directories(root_);
  std::vector<std::string> argv{"/usr/bin/python3", PIVRA_PYFTPD_SCRIPT, "--address", options_.address,
                                "--root", root_.string(), "--user", options_.user, "--command-log", log_.string(),
                                "--transfer-log", transferLog_.string()};
  if (!options_.replyAfterData.empty()) {
    argv.push_back("--reply-after-data");
    argv.push_back(options_.replyAfterData);
  }
  if (options_.readLimit > 0) {
    argv.push_back("--read-limit");
    argv.push_back(std::to_string(options_.readLimit));
  }
  // The password travels in the child's environment, so it is absent from the argument list.
  child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"PIVRA_FTP_PASSWORD=" + options_.password});
  // Blocks until the child prints its port. With no line, or one that stoi rejects, port_ stays 0
  // and started() is false.
  if (auto line = child_->readLine(std::chrono::seconds(60))) {
    try {
      port_ = static_cast<uint16_t>(std::stoi(*line));
    } catch (...) {
      port_ = 0;
    }
  }
}

PyFtpd::~PyFtpd() {
  // Stopped first, since the child writes its logs inside the directory removed next.
  if (child_) child_->stop();
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

namespace {
// With "a\nb" on disk only "a" is returned, because reading "b" hits the end of the file. A
// missing file gives an empty list.
std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  // only whole lines: the server may be writing the next one
  for (std::string line; std::getline(in, line) && !in.eof();) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> PyFtpd::commands() const { return linesOf(log_); }

std::vector<std::string> PyFtpd::transfers() const { return linesOf(transferLog_); }

std::optional<std::string> PyFtpd::file(const std::filesystem::path& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pivra::test::ftp
