#pragma once
// The check a downloaded update passes before it is opened. This system has no assessment of
// downloaded files of its own, so the update carries a detached Ed25519 signature over the
// whole file, published beside it at the download address + ".sig" (the 64 raw bytes; the
// ".sig" goes at the end of the path, before a query), and
// the public key is the setting "updatePublicKey" (PEM, as `openssl pkey -pubout` writes it).
// No key, no signature, or a signature that does not verify: the file is not opened.
//
// assess() fetches the signature (https only, through NetworkHelper) and checks the file on
// the work queue (the global queue), so a large package never stalls the window; the verdict
// comes back on the main queue. recheck(), right before the file is opened at termination,
// makes sure it is still the very file that was checked (same inode, size, modification and
// change times) without reading it again: any write to it or replacement of it fails.
// Main thread.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace pivra::update {

struct Assessment {
  bool passed = false;
  std::string reason;  // why it failed (for the log and the user)
};

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileIdentity& o) const;
  // The file at `path` as it is now (symbolic links not followed), or nothing.
  static std::optional<FileIdentity> of(const std::filesystem::path& path);
};

class DownloadAssessor : public std::enable_shared_from_this<DownloadAssessor> {
 public:
  using Verdict = std::function<void(const Assessment&)>;
  // Fetches the bytes at an https URL: done(bytes) or done(nothing, why).
  using FetchSignature =
      std::function<void(const std::string& url, std::function<void(std::optional<std::string>, std::string)> done)>;
  struct Dependencies {
    std::function<std::string()> publicKey;  // null: the setting "updatePublicKey"
    FetchSignature fetch;                    // null: NetworkHelper::getDataWithURL
    dispatch::QueuePtr workQueue;            // where files are verified; null: the global queue
  };

  explicit DownloadAssessor(Dependencies deps);
  DownloadAssessor() : DownloadAssessor(Dependencies{}) {}
  virtual ~DownloadAssessor() = default;

  // The download address with ".sig" added to its path (before any query or fragment).
  static std::string signatureURL(const std::string& downUrl);
  static constexpr size_t kSignatureBytes = 64;

  // The verdict arrives on the main queue (posted), unless the assessor is gone by then. Hold
  // the assessor in a shared_ptr.
  virtual void assess(const std::filesystem::path& file, const std::string& downUrl, Verdict verdict);
  virtual Assessment recheck(const std::filesystem::path& file) const;

  // The check itself: `signature` over the whole of `file`, with the PEM public key. Any
  // thread. When it passes and `verified` is given, that is the file's identity, the same
  // before and after the bytes were read.
  static Assessment verifyFile(const std::filesystem::path& file, const std::string& signature,
                               const std::string& publicKeyPem, std::optional<FileIdentity>* verified = nullptr);

 private:
  Dependencies deps_;
  std::filesystem::path assessedFile_;
  uint64_t assessment_ = 0;  // the running assess(); a later one makes an earlier verdict stale
  std::optional<FileIdentity> verified_;
};

}  // namespace pivra::update
