/*
 * Checks a downloaded file against a detached Ed25519 signature and remembers which file passed.
 * An assessment fetches the signature from a URL derived from the download's, verifies the whole
 * file on a worker queue and brings the verdict back to the main queue, where the file's identity
 * is stored. A later recheck compares that identity with what lies at the path, without reading
 * the contents again, so it passes only after a passed assessment of the same path. The object
 * must be held by a shared_ptr, since the asynchronous steps reach it through a weak pointer and
 * give no verdict once it is gone.
 */
#include "update/DownloadAssessor.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "update/NetworkHelper.h"
#include "update/UpdateSettings.h"

namespace pivra::update {
namespace {

// These deleters let verifyFile return early at any step without leaking an OpenSSL object.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  // The change time is kept as well because a program can set the modification time back after a
  // rewrite, while the kernel moves this one on by itself.
  id.changed = st.st_ctim;
  return id;
}

// The whole file mapped read-only (an empty file maps to nothing).
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Taken from the open descriptor, so it describes the file that is mapped even if the path is
    // replaced meanwhile.
    identity_ = identityOf(st);
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file counts as read without a mapping, and data()
    // supplies a valid pointer for it.
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const unsigned char*>(p);
    ok_ = true;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const unsigned char* data() const {
    static const unsigned char empty = 0;
    return data_ ? data_ : &empty;
  }
  size_t size() const { return size_; }
  // The file as it was opened.
  const FileIdentity& identity() const { return identity_; }

 private:
  int fd_ = -1;
  FileIdentity identity_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
  return device == o.device && inode == o.inode && size == o.size && sameTime(modified, o.modified) &&
         sameTime(changed, o.changed);
}

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in the file's place yields no identity,
  // in line with O_NOFOLLOW above.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identityOf(st);
}

DownloadAssessor::DownloadAssessor(Dependencies deps) : deps_(std::move(deps)) {
  // The default reads the setting at each call, so a changed key applies from the next check on.
  if (!deps_.publicKey) deps_.publicKey = [] { return updatePublicKey(defaults::Defaults::standard()); };
  if (!deps_.fetch) {
    deps_.fetch = [](const std::string& url, std::function<void(std::optional<std::string>, std::string)> done) {
      auto shared = std::make_shared<decltype(done)>(std::move(done));
      NetworkHelper::getDataWithURL(
          url, 4096, [shared](const std::string& bytes) { (*shared)(bytes, {}); },
          [shared](const http::Error& e) { (*shared)(std::nullopt, e.message); });
    };
  }
}

std::string DownloadAssessor::signatureURL(const std::string& downUrl) {
  // The suffix belongs to the path, before any query or fragment: "app.bin?v=2" becomes
  // "app.bin.sig?v=2".
  const size_t end = downUrl.find_first_of("?#");
  if (end == std::string::npos) return downUrl + ".sig";
  return downUrl.substr(0, end) + ".sig" + downUrl.substr(end);
}

Assessment DownloadAssessor::verifyFile(const std::filesystem::path& file, const std::string& signature,
                                        const std::string& publicKeyPem, std::optional<FileIdentity>* verified) {
  if (publicKeyPem.empty()) return {false, "no public key is set (setting \"updatePublicKey\")"};
  if (signature.size() != kSignatureBytes) {
    return {false, "the signature is " + std::to_string(signature.size()) + " bytes, not " +
                       std::to_string(kSignatureBytes)};
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader accepts other kinds of public key too, such as RSA, so the type is checked
  // separately.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    // OpenSSL keeps its errors per thread; entries left behind would show up in unrelated calls on
    // this worker.
    ERR_clear_error();
    return {false, "the setting \"updatePublicKey\" holds no Ed25519 public key"};
  }
  MappedFile mapped(file);
  if (!mapped.ok()) return {false, "cannot read " + file.string()};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. It also takes the message in one
  // piece, which is why the file is mapped whole and not fed in blocks.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return {false, "cannot set up the signature check"};
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), mapped.data(), mapped.size());
  ERR_clear_error();
  // Only 1 means a match; 0 is a mismatch and a negative value an error, and both fail.
  if (rc != 1) return {false, "the signature does not match the file"};
  // What was read is what lies at the path now: not written to, not replaced meanwhile.
  if (FileIdentity::of(file) != mapped.identity()) return {false, "the file changed while it was checked"};
  if (verified) *verified = mapped.identity();
  return {true, {}};
}

void DownloadAssessor::assess(const std::filesystem::path& file, const std::string& downUrl, Verdict verdict) {
  assessedFile_ = file;
  verified_.reset();
  // Clearing verified_ makes recheck fail until this round has passed. The number tells rounds
  // apart even for the same path: if round 1 ends after round 2 has begun, its verdict is still
  // called but its identity is not stored.
  const uint64_t round = ++assessment_;
  const std::string url = signatureURL(downUrl);
  std::weak_ptr<DownloadAssessor> weak = weak_from_this();
  auto deliver = [weak, file, round, verdict = std::move(verdict)](const Assessment& a,
                                                                   std::optional<FileIdentity> identity) {
    if (a.passed) LOG_INFO("download {} passed its signature check", file.string());
    else LOG_WARN("download {} failed its signature check: {}", file.string(), a.reason);
    dispatch::mainQueue()->async([weak, file, round, verdict, a, identity] {
      auto self = weak.lock();
      if (!self) return;
      // Stored before the verdict runs, so the callback can call recheck at once. A failed check
      // brings no identity and leaves verified_ empty.
      if (self->assessment_ == round && self->assessedFile_ == file) self->verified_ = identity;
      if (verdict) verdict(a);
    });
  };
  deps_.fetch(url, [weak, file, url, deliver](std::optional<std::string> bytes, std::string why) {
    auto self = weak.lock();
    if (!self) return;
    if (!bytes) {
      deliver({false, "the signature " + url + " could not be fetched: " + why}, std::nullopt);
      return;
    }
    const dispatch::QueuePtr queue = self->deps_.workQueue ? self->deps_.workQueue : dispatch::globalQueue();
    // The whole file is read here, on a worker; the key is read now, on the main queue.
    queue->async([file, signature = std::move(*bytes), key = self->deps_.publicKey(), deliver] {
      std::optional<FileIdentity> identity;
      const Assessment a = verifyFile(file, signature, key, &identity);
      deliver(a, a.passed ? identity : std::nullopt);
    });
  });
}

Assessment DownloadAssessor::recheck(const std::filesystem::path& file) const {
  if (!verified_ || file != assessedFile_) return {false, "the file was not assessed"};
  // A file that is gone or no longer regular gives nullopt, which differs from the stored identity
  // and so fails too.
  if (FileIdentity::of(file) != verified_) return {false, "the file changed after its check"};
  return {true, {}};
}

}  // namespace pivra::update
