#pragma once
// A scripted FTP server on a loopback address of the test's own, for the client's tests: it
// answers each command by default as a plain server would (and keeps what STOR and APPE upload,
// by file name, so SIZE and resumed uploads behave), and a test replaces any answer with raw
// bytes written in pieces, joined replies, silence or a close. It records every command line
// and every byte of every data connection.
//
// Threads: one accepting thread and one thread per command connection; every accessor is
// thread-safe and the waits are in real time with a time-out (they never assert).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pivra::test {
class LoopbackListener;
class PeerConnection;
}  // namespace pivra::test

namespace pivra::test::ftp {

using std::chrono::milliseconds;

// What the server does in answer: steps run in order on the command connection.
class Answer {
 public:
  struct Step {
    enum Kind { Send, Close, Silence } kind = Send;
    std::string bytes;
    milliseconds delay{0};  // waited before the step
  };
  // Exactly these bytes in one write.
  static Answer text(std::string bytes);
  // Each piece in a write of its own, `gap` apart (a reply split over reads).
  static Answer pieces(std::vector<std::string> pieces, milliseconds gap = milliseconds(40));
  static Answer silence();  // nothing
  static Answer close();    // the server closes the command connection
  Answer& after(milliseconds delay);
  Answer& then(Answer more);
  const std::vector<Step>& steps() const { return steps_; }
  bool silent() const;

 private:
  std::vector<Step> steps_;
};

struct Upload {
  std::string command;  // "STOR" or "APPE"
  std::string name;
  std::string bytes;    // what came on the data connection
  bool complete = false;  // the client ended the data connection (not cut by the server)
};

class FakeFtpServer {
 public:
  explicit FakeFtpServer(std::string address = {});
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;

  const std::string& address() const;
  uint16_t port() const;

  // The greeting at each connect (default "220 Fake FTP ready\r\n").
  void setWelcome(Answer a);
  // The answer to the next command with this verb ("USER", "PASV", "STOR", ...), or to every one.
  void answerNext(const std::string& verb, Answer a);
  void answerAlways(const std::string& verb, Answer a);
  // The reply after the data of STOR/APPE (default "226 Transfer complete\r\n"); next or every.
  void finalNext(Answer a);
  void finalAlways(Answer a);
  // The address the 227 reply names (default: the server's own).
  void setPassiveAddress(std::string dotted);
  // The server closes the next data connection after this many bytes (an upload cut off).
  void cutNextDataAfter(size_t bytes);
  // The server waits this long before it reads each data connection, so the client's writes
  // meet a full socket buffer.
  void setDataReadPause(milliseconds pause);
  // The server takes at most `bytes` of each data connection every `step` (a slow link that
  // never stops): its receive buffer is that small too, so little waits in the kernel.
  void setDataThrottle(size_t bytes, milliseconds step);
  // A file the server already holds (SIZE reports it, APPE continues it).
  void setFile(const std::string& name, std::string bytes);

  std::vector<std::string> commands() const;      // every command line, in order, all connections
  std::vector<std::string> verbs() const;         // their verbs
  std::optional<std::string> file(const std::string& name) const;
  std::vector<Upload> uploads() const;
  int connectionCount() const;
  int dataConnectionCount() const;
  bool commandConnectionClosedByClient() const;  // the latest command connection's end came from the client

  // Waits until `pred` holds (rechecked after every change and every 10 ms).
  bool waitUntil(const std::function<bool()>& pred, milliseconds timeout = milliseconds(20000)) const;
  bool waitForVerb(const std::string& verb, size_t count = 1, milliseconds timeout = milliseconds(20000)) const;
  bool waitForUploads(size_t count, milliseconds timeout = milliseconds(20000)) const;

 private:
  struct Session;
  void acceptLoop();
  void serve(std::shared_ptr<PeerConnection> c);
  bool run(PeerConnection& c, const Answer& a);
  std::optional<Answer> scripted(const std::string& verb);
  std::optional<Answer> scriptedFinal();
  bool handleTransfer(PeerConnection& c, Session& s, const std::string& verb, const std::string& arg);
  void changed();

  std::unique_ptr<LoopbackListener> listener_;
  std::thread acceptThread_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stop_{false};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Answer welcome_;
  std::map<std::string, std::vector<Answer>> next_;
  std::map<std::string, Answer> always_;
  std::vector<Answer> finalNext_;
  std::optional<Answer> finalAlways_;
  std::string passiveAddress_;
  std::optional<size_t> cutAfter_;
  milliseconds readPause_{0};
  size_t throttleBytes_ = 0;
  milliseconds throttleStep_{0};
  std::map<std::string, std::string> files_;
  std::vector<std::string> commands_;
  std::vector<Upload> uploads_;
  int connections_ = 0;
  int dataConnections_ = 0;
  bool closedByClient_ = false;
};

}  // namespace pivra::test::ftp
