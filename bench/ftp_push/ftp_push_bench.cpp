// A file push's upload through the application's FTP client against a plain `curl -T` of the
// same file to the same pyftpdlib server on loopback, in alternating rounds (each with its own
// login, as a push does).
//
//   ftp_push_bench [--mib N] [--rounds N] [--smoke]
//
// It starts pyftpdlib (/usr/bin/python3) on a loopback address of its own and stops it by its pid
// at the end. Prints per round the wall time and rate of each, the CPU time of the client (this
// process) and of curl, and then the medians; the last line is one JSON object. --smoke (4 MiB,
// one round) exits 1 only when an upload fails or, in a release build, the client is grossly
// slower than curl.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/FTPManager/QZTFtpRequest.h"
#include "platform/log/log.h"
#include "support/ftp/PyFtpd.h"
#include "support/loopback_peer/loopback_peer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

Run clientUpload(const pivra::test::ftp::PyFtpd& server, const std::string& password, const fs::path& file,
                 const std::string& remote) {
  auto c = pivra::ftp::QZTFtpRequest::create();
  c->setFtpUser("sim");
  c->setFtpPassword(password);
  c->setLocalPath(file.string());
  c->setServersPath(server.address() + ":" + std::to_string(server.port()) + "/" + remote);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  c->uploadProgressComplete(false, nullptr, [&](const auto&, const auto& error) {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    ok = !error;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  Run r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  r.cpu = cpuSeconds(after) - cpuSeconds(before);
  r.ok = ok;
  return r;
}

Run curlUpload(const pivra::test::ftp::PyFtpd& server, const fs::path& netrc, const fs::path& file,
               const std::string& remote) {
  const std::string url = "ftp://" + server.address() + ":" + std::to_string(server.port()) + "/" + remote;
  // PASV, as the client uses, and the credentials from a netrc file rather than the command line.
  std::vector<std::string> argv{"curl", "-s", "-S", "--disable-epsv", "--netrc-file", netrc.string(), "-T",
                                file.string(), url};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Run r;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpuSeconds(usage);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 50;
  int rounds = 5;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--smoke") smoke = true;
    else {
      std::fprintf(stderr, "usage: ftp_push_bench [--mib N] [--rounds N] [--smoke]\n");
      return 2;
    }
  }
  if (smoke) {
    mib = 4;
    rounds = 1;
  }
  // The client's log lines are not what is measured.
  pivra::log::logger()->set_level(spdlog::level::warn);

  const std::string password = "s3cr:et";
  pivra::test::ftp::PyFtpd server(pivra::test::ftp::PyFtpdOptions{"", "sim", password, ""});
  if (!server.started()) {
    std::fprintf(stderr, "pyftpdlib did not start\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "pivra-ftp-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path file = dir / "push.bin";
  {
    const auto bytes = pivra::test::patternBytes(mib * 1024 * 1024, 17);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path netrc = dir / "netrc";
  std::ofstream(netrc) << "machine " << server.address() << " login sim password " << password << "\n";
  fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);

  const double size = static_cast<double>(mib);
  std::vector<double> ourRate, curlRate, ourCpu, curlCpu;
  bool allOk = true;
  std::printf("%d rounds of %zu MiB to pyftpdlib on %s\n", rounds, mib, server.address().c_str());
  std::printf("round  client s  MiB/s  cpu s |  curl s  MiB/s  cpu s\n");
  for (int round = 0; round < rounds; ++round) {
    const Run a = clientUpload(server, password, file, "client-" + std::to_string(round) + ".bin");
    const Run b = curlUpload(server, netrc, file, "curl-" + std::to_string(round) + ".bin");
    for (const char* who : {"client", "curl"}) {
      std::error_code ec;
      const auto got = fs::file_size(server.root() / (std::string(who) + "-" + std::to_string(round) + ".bin"), ec);
      if (ec || got != fs::file_size(file)) allOk = false;
    }
    allOk = allOk && a.ok && b.ok;
    std::printf("%5d  %8.3f %6.1f %6.3f | %7.3f %6.1f %6.3f\n", round, a.wall, size / a.wall, a.cpu, b.wall,
                size / b.wall, b.cpu);
    ourRate.push_back(size / a.wall);
    curlRate.push_back(size / b.wall);
    ourCpu.push_back(a.cpu);
    curlCpu.push_back(b.cpu);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double ratio = median(curlRate) > 0 ? median(ourRate) / median(curlRate) : 0;
  std::printf("median: client %.1f MiB/s (cpu %.3f s), curl %.1f MiB/s (cpu %.3f s), rate ratio %.2f\n",
              median(ourRate), median(ourCpu), median(curlRate), median(curlCpu), ratio);
  std::printf("{\"mib\":%zu,\"rounds\":%d,\"client_mib_s\":%.2f,\"curl_mib_s\":%.2f,\"rate_ratio\":%.3f,"
              "\"client_cpu_s\":%.3f,\"curl_cpu_s\":%.3f,\"ok\":%s}\n",
              mib, rounds, median(ourRate), median(curlRate), ratio, median(ourCpu), median(curlCpu),
              allOk ? "true" : "false");
  if (!allOk) return 1;
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
  // Speed is judged of a release build only: the test suite's sanitizer build on a busy machine
  // is slow for reasons of its own.
  if (smoke && ratio < 0.25) return 1;
#endif
  return 0;
}
