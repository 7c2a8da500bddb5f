/*
 * Runs a Python HTTPS server as a child process, with a throwaway CA and a server certificate made
 * by the openssl command line. The constructor goes through directory, address, certificates,
 * default reply and child in that order, and port_ becomes non-zero only if the last step
 * succeeds. Afterwards the test steers the server by writing files under root_ and learns what it
 * received by rereading requests.log there.
 */
#include "support/https/HttpsTestServer.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/loopback.h"

extern char** environ;

namespace pivra::test {
namespace {

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace

// Standard streams go to /dev/null, so the program reads no input and its output is lost; only the
// exit status tells how it went. A program killed by a signal also gives -1.
int runProgram(const std::vector<std::string>& argv) {
  // posix_spawnp takes non-const char pointers, so args points into this copy, which must stay
  // unchanged until the spawn.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each early return leaves port_ at 0, so callers must check ok() before using the server.
HttpsTestServer::HttpsTestServer() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-https-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  root_ = dir_ / "root";
  std::filesystem::create_directories(root_ / "files");
  address_ = allocateLoopbackAddress();
  caFile_ = dir_ / "ca.pem";
  const std::string d = dir_.string();
  // Clients connect by IP address, so the certificate needs that address as a subjectAltName of
  // type IP.
  writeFile(dir_ / "server.ext", "subjectAltName=IP:" + address_ +
                                     "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\n");
  // Makes the self-signed CA, then the server's key and request, then the signed certificate. Each
  // step reads files from earlier ones, and && stops at the first failure.
  const bool made =
      runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", d + "/ca.key", "-out", caFile_.string(), "-days", "2", "-subj", "/CN=Pivra Test CA",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
      runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + address_}) == 0 &&
      runProgram({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", caFile_.string(), "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"}) == 0;
  if (!made) return;
  // Written before the child starts, so a reply is in place for the first request.
  setOtaReply("{}");
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", HTTPS_SERVER_SCRIPT, address_, d + "/server.pem", d + "/server.key", root_.string()});
  // rfind with position 0 is a prefix test: "PORT 43210" yields 43210, and any other first line
  // leaves ok() false.
  if (auto line = process_->readLine(std::chrono::seconds(60)); line && line->rfind("PORT ", 0) == 0) {
    port_ = std::stoi(line->substr(5));
  }
}

HttpsTestServer::~HttpsTestServer() {
  if (process_) process_->stop();
  process_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string HttpsTestServer::base() const { return "https://" + address_ + ":" + std::to_string(port_); }

// Status 200 is expressed by the absence of ota.status; for 503 the file holds "503".
void HttpsTestServer::setOtaReply(const std::string& body, int status) {
  writeFile(root_ / "ota.json", body);
  std::error_code ec;
  if (status == 200) std::filesystem::remove(root_ / "ota.status", ec);
  else writeFile(root_ / "ota.status", std::to_string(status));
}

void HttpsTestServer::setOtaSilent(bool silent) {
  std::error_code ec;
  if (silent) writeFile(root_ / "ota.silent", "1");
  else std::filesystem::remove(root_ / "ota.silent", ec);
}

void HttpsTestServer::addFile(const std::string& name, const std::string& bytes) { writeFile(root_ / "files" / name, bytes); }

std::vector<nlohmann::json> HttpsTestServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(root_ / "requests.log");
  std::string line;
  while (std::getline(f, line)) {
    // Parsing without exceptions lets a line that is not valid JSON, such as one only partly
    // written, be skipped; a later call rereads the whole log.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool HttpsTestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a zero timeout still checks once.
  return requests().size() >= count;
}

}  // namespace pivra::test
