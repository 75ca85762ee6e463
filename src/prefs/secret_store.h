// The per-user credential store that holds the provider API keys.
//
// Entries are named "google" and "runway". Values never leave this interface
// except as the return value of Get(): no implementation writes them to a
// file, a log line or an event.
//
// Threads: every implementation must be safe for concurrent use from any
// thread. The keyring implementation never calls the Secret Service on the
// caller's thread (so a caller on the GTK thread cannot stall on D-Bus); it
// runs each call on its own worker thread and stops waiting after a timeout.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace rv {

// The text every key operation fails with when no Secret Service answers
// (ErrorCode::Unavailable).
inline constexpr std::string_view kNoCredentialStoreMessage =
    "no system credential store is available — install and unlock a Secret Service keyring (GNOME Keyring or "
    "KWallet)";

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // Removes the entry; removing an entry that does not exist succeeds.
  [[nodiscard]] virtual Result<void> Delete(const std::string& name) = 0;
  [[nodiscard]] virtual Result<bool> Exists(const std::string& name) = 0;
  // The entry's value; a missing entry fails with ErrorCode::NotFound.
  [[nodiscard]] virtual Result<std::string> Get(const std::string& name) = 0;
  // Creates or replaces the entry.
  [[nodiscard]] virtual Result<void> Set(const std::string& name, const std::string& value) = 0;
};

struct KeyringOptions {
  // How long one call may take (a locked keyring may be showing a prompt)
  // before it fails with ErrorCode::Deadline.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// entry with the attributes application=reelvane and provider=<name>, in the
// default collection. The service is reached lazily, at the first call, and
// again at every call until it answers; construction never touches D-Bus, so
// a desktop without a keyring still starts and only the key calls fail (with
// kNoCredentialStoreMessage). Returns a Result for platforms whose store can
// fail to open; this one does not.
[[nodiscard]] Result<std::shared_ptr<SecretStore>> openKeyringSecretStore(KeyringOptions options = {});

}  // namespace rv
