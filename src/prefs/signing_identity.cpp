/*
 * Supplies the certificate chain and private key used for signing, with chains kept as files in
 * one folder and keys in the secret store. get() prefers the user's own identity, then the
 * installation's, and makes the latter when it is missing or invalid. It remembers either the
 * identity or a keyring failure, and setOwn() and clearOwn() reset that memory. These three
 * methods hold the mutex; load() and keepKeyringFailure() rely on their caller holding it.
 */
#include "prefs/signing_identity.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"

namespace rv {
namespace {

constexpr const char* kInstallationEntry = "c2pa-installation";
constexpr const char* kOwnEntry = "c2pa-own";
constexpr size_t kMaxPemBytes = 1 << 20;
constexpr const char* kKeyringLockedMessage =
    "the system keyring is locked and was not unlocked — unlock it to sign with its key";

}  // namespace

SigningIdentity::SigningIdentity(std::shared_ptr<SecretStore> secrets, std::string dataDir)
    : m_secrets(std::move(secrets)), m_dir(std::move(dataDir) + "/credentials") {}

// Reads the chain before the key, so a missing file ends in NotFound without touching the keyring.
// Only keyring failures are remembered; a missing key or a pair that fails the check is looked at
// afresh on the next call.
Result<credentials::Identity> SigningIdentity::load(const std::string& entry, const std::string& chainFile) {
  if (!m_secrets) return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  auto chain = readFile(m_dir + "/" + chainFile, kMaxPemBytes);
  if (!chain) return fail(chain.error());
  auto key = m_secrets->Get(entry);
  if (!key && key.error().is(ErrorCode::NotFound)) {
    // A locked keyring without anyone to unlock it hides its items: the key
    // is there but cannot be read, which is not a missing key.
    if (auto there = m_secrets->Exists(entry); there && *there)
      return fail(keepKeyringFailure(Error(std::string(kKeyringLockedMessage), ErrorCode::Unavailable)));
    return fail(key.error());
  }
  if (!key) return fail(keepKeyringFailure(key.error()));
  credentials::Identity id{std::move(*chain), std::move(*key)};
  if (auto ok = credentials::checkIdentity(id); !ok) return fail(ok.error());
  return id;
}

// Hands the error back so callers can record and return it in one step. Once recorded, get()
// answers with it instead of making another keyring call, which could mean another prompt or
// timeout.
Error SigningIdentity::keepKeyringFailure(Error e) {
  // A call given up on at shutdown says nothing about the keyring.
  if (e.is(ErrorCode::Cancelled)) return e;
  logf("[Credentials] The keyring did not give the signing key; it is not asked again until the identity changes: {}",
       e.message());
  m_unavailable = e;
  return e;
}

Result<credentials::Identity> SigningIdentity::get() {
  std::lock_guard lock(m_mutex);
  if (m_cached) return *m_cached;
  if (m_unavailable) return fail(*m_unavailable);
  if (auto own = load(kOwnEntry, "own.pem"); own) {
    m_cached = *own;
    // Only a missing own identity leads on to the installation's. Any other failure stops here, so
    // signing never silently switches to a different signer.
    return *m_cached;
  } else if (!own.error().is(ErrorCode::NotFound)) {
    Error e = own.error().wrap("your signing certificate");
    // Line of memory set by load() just now, since get() returns early when it was set before;
    // storing the wrapped error gives later calls the same message.
    if (m_unavailable) m_unavailable = e;
    return fail(e);
  }
  auto existing = load(kInstallationEntry, "installation.pem");
  if (existing) {
    m_cached = *existing;
    return *m_cached;
  }
  // Errors such as a locked keyring or a timeout must not lead to a new identity, because storing
  // its key would replace one that may still be there.
  if (!existing.error().is(ErrorCode::NotFound) && !existing.error().is(ErrorCode::Invalid))
    return fail(existing.error());
  // First use (or a half-made identity): a new one. The key goes into the
  // store before the certificate is written, so a chain on disk always has
  // its key.
  if (!m_secrets) return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  logLine("[Credentials] Making this installation's signing key");
  RV_TRY(auto made, credentials::makeInstallationIdentity("Reelvane installation"));
  if (auto stored = m_secrets->Set(kInstallationEntry, made.privateKey); !stored)
    return fail(keepKeyringFailure(stored.error()));
  RV_CHECK(makeDirectories(m_dir));
  ::chmod(m_dir.c_str(), 0700);
  // If this write fails, the next get() finds no chain and makes a new pair, whose key replaces
  // the stored one.
  RV_CHECK(writeFileAtomic(m_dir + "/installation.pem", made.certificateChain, 0644));
  m_cached = made;
  return made;
}

Result<void> SigningIdentity::setOwn(const std::string& certificatePath, const std::string& keyPath) {
  auto chain = readFile(certificatePath, kMaxPemBytes);
  if (!chain) return fail(fmt::format("could not read the certificate file {}", certificatePath), ErrorCode::Invalid);
  auto key = readFile(keyPath, kMaxPemBytes);
  if (!key) return fail(fmt::format("could not read the key file {}", keyPath), ErrorCode::Invalid);
  credentials::Identity id{std::move(*chain), std::move(*key)};
  // Both files are read and checked as a pair before the lock is taken, so a bad pair changes
  // nothing and get() is not held up by the reading.
  if (auto ok = credentials::checkIdentity(id); !ok) return fail(ok.error());
  std::lock_guard lock(m_mutex);
  if (!m_secrets) return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  m_unavailable.reset();  // the user is at the keyring now: ask it again
  RV_CHECK(m_secrets->Set(kOwnEntry, id.privateKey));
  RV_CHECK(makeDirectories(m_dir));
  ::chmod(m_dir.c_str(), 0700);
  RV_CHECK(writeFileAtomic(m_dir + "/own.pem", id.certificateChain, 0644));
  // Replaced only after both key and chain are stored, so get() uses the new identity without
  // asking the keyring.
  m_cached = std::move(id);
  return {};
}

Result<void> SigningIdentity::clearOwn() {
  std::lock_guard lock(m_mutex);
  m_unavailable.reset();
  if (::unlink((m_dir + "/own.pem").c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("remove own.pem", errno));
  if (m_secrets) RV_CHECK(m_secrets->Delete(kOwnEntry));
  // Makes the next get() load again; with own.pem gone it goes on to the installation identity.
  m_cached.reset();
  return {};
}

// Judges by the file alone, without the keyring or the mutex.
bool SigningIdentity::usesOwn() {
  struct stat st{};
  return ::stat((m_dir + "/own.pem").c_str(), &st) == 0;
}

// Needs only the certificate, so showing the name cannot raise a keyring prompt. Empty when the
// chain cannot be read, as before the first identity is made.
std::string SigningIdentity::signerName() {
  auto chain = readFile(m_dir + (usesOwn() ? "/own.pem" : "/installation.pem"), kMaxPemBytes);
  if (!chain) return "";
  return credentials::certificateSubject(*chain);
}

}  // namespace rv
