#pragma once
// Our HTTPS peer for the update tests: https_server.py under /usr/bin/python3 on a loopback
// address of the test's own, with a certificate for that address signed by a CA made for this
// server at start (openssl). Clients trust it through caFile(), never by switching checks off.
// What the server answers lies in root() (see https_server.py); every request it got is in
// requests().

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pivra::test {

class ChildProcess;

class HttpsTestServer {
 public:
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "https://<address>:<port>"
  std::string base() const;
  std::string url(const std::string& path) const { return base() + path; }
  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& root() const { return root_; }

  void setOtaReply(const std::string& body, int status = 200);
  // The query is read and never answered.
  void setOtaSilent(bool silent);
  void addFile(const std::string& name, const std::string& bytes);

  // The requests so far, oldest first: {"method", "path", "query": {k: [v]}, "headers": {k: v}}.
  std::vector<nlohmann::json> requests() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::string address_;
  int port_ = 0;
  std::filesystem::path dir_, root_, caFile_;
  std::unique_ptr<ChildProcess> process_;
};

// Runs a program (argument vector, no shell) to its end; its exit status (-1: not started).
int runProgram(const std::vector<std::string>& argv);

}  // namespace pivra::test
