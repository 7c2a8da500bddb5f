#pragma once
// Ed25519 keys and detached signatures made in the test, as the release process makes them.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace pivra::test {

class SigningKey {
 public:
  explicit SigningKey(const char* type = "ED25519") : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, type, type[0] == 'R' ? size_t{2048} : size_t{0}), EVP_PKEY_free) {}
  bool ok() const { return key_ != nullptr; }
  // "-----BEGIN PUBLIC KEY-----..." as `openssl pkey -pubout` writes it.
  std::string publicKeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  // The 64 raw bytes of an Ed25519 signature over `message`.
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return {};
    size_t len = 0;
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &len, m, message.size()) != 1) return {};
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, m, message.size()) != 1) return {};
    sig.resize(len);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace pivra::test
