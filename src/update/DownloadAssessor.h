#pragma once
// The check a downloaded update passes before it is opened. This system has no assessment of
// downloaded files of its own, so the update carries a detached Ed25519 signature over the
// whole file, published beside it at the download address + ".sig" (the 64 raw bytes; the
// ".sig" goes at the end of the path, before a query), and
// the public key is the setting "updatePublicKey" (PEM, as `openssl pkey -pubout` writes it).
// No key, no signature, or a signature that does not verify: the file is not opened.
//
// assess() fetches the signature (https only, through NetworkHelper) and checks the file;
// recheck() checks the file again, locally, with the signature that assess() fetched, right
// before it is opened. Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pivra::update {

struct Assessment {
  bool passed = false;
  std::string reason;  // why it failed (for the log and the user)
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

  // The check itself: `signature` over the whole of `file`, with the PEM public key.
  static Assessment verifyFile(const std::filesystem::path& file, const std::string& signature,
                               const std::string& publicKeyPem);

 private:
  Dependencies deps_;
  std::filesystem::path assessedFile_;
  std::optional<std::string> signature_;
};

}  // namespace pivra::update
