/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte key, kept in the Secret Service when
 * one can be reached and in a private key file otherwise. protect prefers the keyring key and
 * records in the blob which source it used. unprotect opens a blob with that source's key only and
 * never creates one. Keys are fetched lazily and cached in the vault, and each public call holds
 * mu_ around the key lookups.
 */
#include "platform/secret_vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/secure_wipe.h"
#include "secret_keyring.h"

namespace platform {

namespace {

// Blob: "CVP1", the key's source (1 keyring, 2 key file), a 12-byte nonce,
// the ciphertext and the 16-byte tag. The first five bytes and the
// description are the associated data.
constexpr std::uint8_t kMagic[4] = {'C', 'V', 'P', '1'};
// The four magic bytes plus the source byte.
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Bytes a blob adds to its plaintext: 5 + 12 + 16 = 33.
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
constexpr std::size_t kKeyBytes = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Feeds the header, then the description, as associated data through a null output buffer. Both
// must match on open, so a blob fails under a different description.
bool add_associated_data(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* header, std::string_view description) {
  int n = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (update(ctx, nullptr, &n, header, static_cast<int>(kHeaderSize)) != 1) return false;
  return description.empty() || update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(description.data()),
                                       static_cast<int>(description.size())) == 1;
}

}  // namespace

SecretVault::SecretVault(Options options) : options_(std::move(options)) {}

// Cached keys are wiped when the vault is destroyed.
SecretVault::~SecretVault() {
  if (keyring_key_) secure_wipe(keyring_key_->data(), kKeyBytes);
  if (file_key_) secure_wipe(file_key_->data(), kKeyBytes);
}

SecretVault::Backend SecretVault::backend() {
  std::lock_guard lock(mu_);
  // Probing with create set may generate and store a keyring key as a side effect.
  return keyring_key(true) ? Backend::kKeyring : Backend::kKeyFile;
}

const SecretVault::Key* SecretVault::key_for(Backend backend, bool create) {
  return backend == Backend::kKeyring ? keyring_key(create) : file_key(create);
}

const SecretVault::Key* SecretVault::keyring_key(bool create) {
  if (keyring_key_) return &*keyring_key_;
  // One answer per vault: a keyring that did not answer is not asked again
  // for every file.
  if (keyring_probed_ || !options_.use_keyring || !keyring::session_bus_present()) return nullptr;
  keyring_probed_ = true;

  Key key{};
  switch (keyring::load_key(options_.keyring_scope, options_.keyring_timeout_ms, key)) {
    case keyring::Lookup::kFound: keyring_key_ = key; break;
    case keyring::Lookup::kMissing:
      // A missing key is generated and stored only when create is set. A lookup-only miss leaves
      // keyring_probed_ false so a later protect can still create the key, while a failed create
      // marks it probed.
      if (create && RAND_bytes(key.data(), static_cast<int>(key.size())) == 1 &&
          keyring::store_key(options_.keyring_scope, options_.keyring_timeout_ms, key))
        keyring_key_ = key;
      else
        keyring_probed_ = create;  // a later protect may still create it
      break;
    case keyring::Lookup::kUnavailable: break;
  }
  // Wipes the local copy; the cached copy lives in keyring_key_.
  secure_wipe(key.data(), key.size());
  return keyring_key_ ? &*keyring_key_ : nullptr;
}

const SecretVault::Key* SecretVault::file_key(bool create) {
  if (file_key_) return &*file_key_;
  auto read_key = [this]() -> bool {
    // Reading one byte past the key size tells a longer file apart from a 32-byte one, so the
    // longer file is rejected.
    auto bytes = read_file(options_.key_file, kKeyBytes + 1);
    const bool ok = bytes && bytes->size() == kKeyBytes;
    if (ok) {
      file_key_.emplace();
      std::memcpy(file_key_->data(), bytes->data(), kKeyBytes);
    }
    if (bytes) secure_wipe(bytes->data(), bytes->size());
    return ok;
  };
  // A good existing key is used as is; without create, a missing or bad file yields null.
  if (read_key() || !create) return file_key_ ? &*file_key_ : nullptr;

  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) {
    if (path_exists(options_.key_file)) {
      // A damaged key opens nothing any more; replace it so new secrets can be kept.
      atomic_write(options_.key_file, key, FileAccess::kPrivate);
    } else {
      create_file_exclusive(options_.key_file, key, FileAccess::kPrivate);
    }
  }
  secure_wipe(key.data(), key.size());
  // Another process may have won the race to create it: use whichever key is on the disk.
  read_key();
  return file_key_ ? &*file_key_ : nullptr;
}

std::optional<std::vector<std::uint8_t>> SecretVault::protect(std::span<const std::uint8_t> plain,
                                                              std::string_view description) {
  std::lock_guard lock(mu_);
  Backend source = Backend::kKeyring;
  const Key* key = keyring_key(true);
  if (!key) {
    source = Backend::kKeyFile;
    key = file_key(true);
  }
  if (!key) return std::nullopt;

  std::vector<std::uint8_t> blob(kOverhead + plain.size());
  std::memcpy(blob.data(), kMagic, 4);
  blob[4] = static_cast<std::uint8_t>(source);
  std::uint8_t* nonce = blob.data() + kHeaderSize;
  std::uint8_t* out = nonce + kNonceSize;
  // Draws a fresh random nonce for each blob; if the random source fails, nothing is sealed.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            add_associated_data(ctx.get(), true, blob.data(), description) &&
            EVP_EncryptUpdate(ctx.get(), out, &n, plain.data(), static_cast<int>(plain.size())) == 1;
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + total, &n) == 1;
  total += n;
  // GCM output is as long as the plaintext, and the tag is written right after it.
  ok = ok && static_cast<std::size_t>(total) == plain.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + total) == 1;
  if (!ok) {
    secure_wipe(blob.data(), blob.size());
    return std::nullopt;
  }
  return blob;
}

std::optional<std::vector<std::uint8_t>> SecretVault::unprotect(std::span<const std::uint8_t> blob,
                                                                std::string_view description) {
  std::lock_guard lock(mu_);
  // A blob shorter than 33 bytes cannot hold the header, nonce and tag.
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic, 4) != 0) return std::nullopt;
  const auto source = static_cast<Backend>(blob[4]);
  if (source != Backend::kKeyring && source != Backend::kKeyFile) return std::nullopt;
  // create is false: opening never generates a key, so a blob whose key is gone fails.
  const Key* key = key_for(source, false);
  if (!key) return std::nullopt;

  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  const std::uint8_t* in = nonce + kNonceSize;
  const std::size_t in_size = blob.size() - kOverhead;
  // One spare byte keeps data() valid for an empty secret (a null output
  // pointer would turn the update into associated data).
  std::vector<std::uint8_t> plain(in_size + 1);
  std::uint8_t tag[kTagSize];
  // The tag is the last 16 bytes, after in_size bytes of ciphertext.
  std::memcpy(tag, in + in_size, kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            add_associated_data(ctx.get(), false, blob.data(), description) &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, in, static_cast<int>(in_size)) == 1;
  total = n;
  // The final step checks the tag. A wrong key, a wrong description or any altered byte fails
  // here, and the partial plaintext is wiped.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &n) == 1;
  if (!ok) {
    secure_wipe(plain.data(), plain.size());
    return std::nullopt;
  }
  // Drops the spare byte.
  plain.resize(in_size);
  return plain;
}

}  // namespace platform
