#pragma once
// A real bottleneck for the weak-link runs: the pipeline in a network namespace of its own, the
// reader in a second one, and between them a wire through vde_switch and vde-wirefilter (in a
// third namespace) that limits the bandwidth and adds a delay each way. The limit changes while
// the wire runs (wirefilter's management socket), so the steps of a profile keep the connection.
// Needs root. Everything it makes is named after the benchmark's pid and removed by tearDown(),
// also when the benchmark is interrupted.

#include <sys/types.h>

#include <string>
#include <vector>

namespace castbench {

class NetnsLink {
 public:
  NetnsLink() = default;
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  // Makes the namespaces and the wire with `delayMs` each way and no bandwidth limit. False,
  // with `error`, when any step failed (what was made is removed again).
  bool setUp(int delayMs, std::string& error);
  // Moves the calling thread into the sender's namespace. Call it before the process starts
  // threads or children of its own: they inherit the namespace.
  bool enterSender();
  // The wire's limit in kbit/s; 0 takes it away.
  bool setRate(int kbps);
  void tearDown();

  const std::string& receiverNamespace() const { return receiver_; }
  std::string receiverAddress() const { return "10.77.0.2"; }

 private:
  bool run(const std::vector<std::string>& argv);
  bool manage(const std::string& command);

  std::string sender_, receiver_, wire_, dir_;
  pid_t switchPid_ = -1, filterPid_ = -1;
  bool up_ = false;
};

// The link torn down by the benchmark's signal handler (one at a time).
void setLinkForSignals(NetnsLink* link);

}  // namespace castbench
