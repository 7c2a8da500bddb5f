#include "support/loopback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>

namespace pivra::test {

// Addresses come at random from 127.10.0.0/16 so parallel test processes seldom even try the
// same one; the lock file settles it when they do. The lock lives as long as the process (the
// descriptor is never closed), and the kernel drops it when the process ends, however it ends.
std::string allocateLoopbackAddress() {
  static constexpr const char* kDir = "/tmp/pivra-loopback";
  if (::mkdir(kDir, 01777) == 0) ::chmod(kDir, 01777);  // shared by every user's test runs
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> third(0, 255);
  std::uniform_int_distribution<int> fourth(1, 254);
  for (int attempt = 0; attempt < 4096; ++attempt) {
    const std::string addr = "127.10." + std::to_string(third(rng)) + "." + std::to_string(fourth(rng));
    const std::string lock = std::string(kDir) + "/" + addr + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Also taken when this process already holds it: flock locks belong to the open file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return addr;
    ::close(fd);
  }
  throw std::runtime_error("no free loopback address under /tmp/pivra-loopback");
}

}  // namespace pivra::test
