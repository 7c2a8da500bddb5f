#pragma once
// pyftpdlib (Debian's /usr/bin/python3) on a loopback address, for the `ftp` tests: one user, a
// root folder of its own, and a log of every command line it received (PASS without its
// argument). Stopped by its pid when the object goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pivra::test {
class ChildProcess;
}

namespace pivra::test::ftp {

struct PyFtpdOptions {
  std::string address;  // empty: a loopback address of the test's own
  std::string user = "sim";
  std::string password = "s3cr:et";
  std::string replyAfterData;  // replaces the 226 that ends each upload
  int readLimit = 0;           // bytes a second an upload is taken in at; 0: as fast as it comes
};

class PyFtpd {
 public:
  explicit PyFtpd(PyFtpdOptions options = {});
  ~PyFtpd();
  PyFtpd(const PyFtpd&) = delete;
  PyFtpd& operator=(const PyFtpd&) = delete;

  bool started() const { return port_ != 0; }
  const std::string& address() const { return options_.address; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  // The command lines received so far, in order.
  std::vector<std::string> commands() const;
  // The uploads that ended, in order: "complete NAME SIZE" or "incomplete NAME SIZE" (NAME
  // relative to the root), written once the server has stored what it got.
  std::vector<std::string> transfers() const;
  std::optional<std::string> file(const std::filesystem::path& relative) const;

 private:
  PyFtpdOptions options_;
  std::filesystem::path scratch_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::filesystem::path transferLog_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace pivra::test::ftp
