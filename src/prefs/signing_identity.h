// The identity that signs the content credentials of every output.
//
// By default a key pair and certificate made for this installation on first
// use: the private key lives only in the SecretStore (entry
// "c2pa-installation"), the certificate chain in
// DATA/credentials/installation.pem. The user may give their own certificate
// chain and key instead (setOwn): the key goes into the store (entry
// "c2pa-own"), the chain into DATA/credentials/own.pem; the key file the user
// picked is only read.
//
// A keyring that fails to give the key (missing, locked and not unlocked
// within the store's time limit, or locked with nobody to unlock it) is
// asked once: that outcome is kept for the life of the object (until the user
// changes the identity in Settings), so a batch on a locked keyring waits
// once rather than once per output.
//
// Threads: any thread; one mutex guards the cached identity and every change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "credentials/credentials.h"
#include "prefs/secret_store.h"

namespace rv {

class SigningIdentity {
public:
  SigningIdentity(std::shared_ptr<SecretStore> secrets, std::string dataDir);

  // The user's own identity when set, else the installation's (made now when
  // there is none yet).
  [[nodiscard]] Result<credentials::Identity> get();
  // Checks and stores the user's certificate chain and key (PEM files).
  [[nodiscard]] Result<void> setOwn(const std::string& certificatePath, const std::string& keyPath);
  // Goes back to the installation's identity.
  [[nodiscard]] Result<void> clearOwn();
  // Whether the user's own identity is in use, and the signer's name in it.
  bool usesOwn();
  std::string signerName();

private:
  [[nodiscard]] Result<credentials::Identity> load(const std::string& entry, const std::string& chainFile);

  // Remembers a failure of the keyring (missing, locked, not answering in
  // time, refusing the key) for the rest of this object's life.
  Error keepKeyringFailure(Error e);

  std::mutex m_mutex;
  std::shared_ptr<SecretStore> m_secrets;
  std::string m_dir;  // DATA/credentials
  std::optional<credentials::Identity> m_cached;
  std::optional<Error> m_unavailable;  // the keyring's failure, kept
};

}  // namespace rv
