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

}  // namespace

SigningIdentity::SigningIdentity(std::shared_ptr<SecretStore> secrets, std::string dataDir)
    : m_secrets(std::move(secrets)), m_dir(std::move(dataDir) + "/credentials") {}

Result<credentials::Identity> SigningIdentity::load(const std::string& entry, const std::string& chainFile) {
  if (!m_secrets) return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  auto chain = readFile(m_dir + "/" + chainFile, kMaxPemBytes);
  if (!chain) return fail(chain.error());
  auto key = m_secrets->Get(entry);
  if (!key) return fail(key.error());
  credentials::Identity id{std::move(*chain), std::move(*key)};
  if (auto ok = credentials::checkIdentity(id); !ok) return fail(ok.error());
  return id;
}

Result<credentials::Identity> SigningIdentity::get() {
  std::lock_guard lock(m_mutex);
  if (m_cached) return *m_cached;
  if (auto own = load(kOwnEntry, "own.pem"); own) {
    m_cached = *own;
    return *m_cached;
  } else if (!own.error().is(ErrorCode::NotFound)) {
    return fail(own.error().wrap("your signing certificate"));
  }
  auto existing = load(kInstallationEntry, "installation.pem");
  if (existing) {
    m_cached = *existing;
    return *m_cached;
  }
  if (!existing.error().is(ErrorCode::NotFound) && !existing.error().is(ErrorCode::Invalid))
    return fail(existing.error());
  // First use (or a half-made identity): a new one. The key goes into the
  // store before the certificate is written, so a chain on disk always has
  // its key.
  logLine("[Credentials] Making this installation's signing key");
  RV_TRY(auto made, credentials::makeInstallationIdentity("Reelvane installation"));
  if (!m_secrets) return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  RV_CHECK(m_secrets->Set(kInstallationEntry, made.privateKey));
  RV_CHECK(makeDirectories(m_dir));
  ::chmod(m_dir.c_str(), 0700);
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
  if (auto ok = credentials::checkIdentity(id); !ok) return fail(ok.error());
  std::lock_guard lock(m_mutex);
  if (!m_secrets) return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  RV_CHECK(m_secrets->Set(kOwnEntry, id.privateKey));
  RV_CHECK(makeDirectories(m_dir));
  ::chmod(m_dir.c_str(), 0700);
  RV_CHECK(writeFileAtomic(m_dir + "/own.pem", id.certificateChain, 0644));
  m_cached = std::move(id);
  return {};
}

Result<void> SigningIdentity::clearOwn() {
  std::lock_guard lock(m_mutex);
  if (::unlink((m_dir + "/own.pem").c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("remove own.pem", errno));
  if (m_secrets) RV_CHECK(m_secrets->Delete(kOwnEntry));
  m_cached.reset();
  return {};
}

bool SigningIdentity::usesOwn() {
  struct stat st{};
  return ::stat((m_dir + "/own.pem").c_str(), &st) == 0;
}

std::string SigningIdentity::signerName() {
  auto chain = readFile(m_dir + (usesOwn() ? "/own.pem" : "/installation.pem"), kMaxPemBytes);
  if (!chain) return "";
  return credentials::certificateSubject(*chain);
}

}  // namespace rv
