// PreferencesService: the user's preferences file and the two provider API
// keys (Google, Runway).
//
// One in-memory Preferences record is loaded from preferences.json in the
// data directory at start-up and written back atomically after every change
// and at shutdown. The keys live only in the SecretStore (the system keyring);
// the file, GetPreferences and every event report only whether a key exists.
// Legacy files that still carry googleApiKey/runwayApiKey are migrated into
// the store at start-up and rewritten without them.
//
// Threads: bridge methods run on the server's worker threads, several at
// once; googleAPIKey()/runwayAPIKey() are also called from the generation
// services' threads. A reader-writer lock guards the record and is held
// across each write of the file. The secret store is called without that lock
// (except during the start-up migration) and is itself thread-safe; events
// are emitted outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/service.h"
#include "prefs/secret_store.h"
#include "prefs/signing_identity.h"

namespace rv {
namespace fileaccess {
class Manager;
}

inline constexpr size_t kMaxRecentFiles = 20;

// The record stored in preferences.json, keys in this order. The two legacy
// key fields are read only to migrate them; they are omitted when empty and
// always blank in what GetPreferences returns.
struct Preferences {
  std::string lastExportDir;
  std::string defaultQuality = "high";
  double defaultVolume = 1.1;
  std::optional<std::vector<std::string>> recentFiles;  // nullopt = no list (null)
  int64_t windowWidth = 1100;
  int64_t windowHeight = 750;
  std::string googleApiKey;
  std::string runwayApiKey;
  std::string omniDefaultAspectRatio;  // empty reads as "9:16"
  int64_t omniDefaultDuration = 0;     // outside 1..10 reads as 10
  bool omniAvatarEnabled = false;
  std::string omniAvatarRefImagePath;
  std::string omniAvatarRefAudioPath;
  // Added after the keys above; files without them read the defaults.
  int64_t windowX = -1;  // -1: the desktop places the window
  int64_t windowY = -1;
  std::string defaultOutputDir;  // empty = the videos folder + "Reelvane"
  std::string defaultLoudness = "off";
  bool embedCredentials = true;  // a signed C2PA manifest in every output

  bool operator==(const Preferences&) const = default;
};

// Decodes a JSON document into an existing record: keys that are missing keep
// their value, unknown keys are ignored, key names match case-insensitively
// when no exact match exists, null leaves a field as it is (a null
// recentFiles clears the list). A value of the wrong type fails and leaves
// `into` unchanged.
[[nodiscard]] Result<void> decodePreferences(const Json& doc, Preferences& into);
// The file form: two-space indentation, the keys in record order, empty legacy
// fields left out, no trailing newline.
std::string encodePreferences(const Preferences& p);

void to_json(Json& j, const Preferences& p);
// From a bridge argument: the defaults, then decodePreferences (a type error
// throws nlohmann's type_error, which the bridge reports as a bad argument).
void from_json(const Json& j, Preferences& p);

// The multi-turn video defaults as the front end and the Omni flow see them.
struct OmniSettings {
  std::string defaultAspectRatio;
  int64_t defaultDuration = 0;
  bool avatarEnabled = false;
  std::string avatarRefImagePath;
  std::string avatarRefAudioPath;

  bool operator==(const OmniSettings&) const = default;
};
RV_JSON_RECORD(OmniSettings, defaultAspectRatio, defaultDuration, avatarEnabled, avatarRefImagePath,
               avatarRefAudioPath)

struct APIKeyStatus {
  bool google = false;
  bool runway = false;

  bool operator==(const APIKeyStatus&) const = default;
};
RV_JSON_RECORD(APIKeyStatus, google, runway)

struct CredentialsSettings {
  bool embed = true;
  bool ownCertificate = false;
  std::string signer;  // the certificate's subject; "" before the first signature
  std::string note;    // credentials::kUnknownSignerNote

  bool operator==(const CredentialsSettings&) const = default;
};
RV_JSON_RECORD(CredentialsSettings, embed, ownCertificate, signer, note)

class PreferencesService : public Service {
public:
  struct Options {
    // Where preferences.json lives; empty = DataDir().
    std::string dataDir;
    // The credential store; null = the system keyring (openKeyringSecretStore).
    std::shared_ptr<SecretStore> secrets;
  };

  // `fileAccess` may be null (no remembered-access bookkeeping); the service
  // does not own it and it must outlive the service. Builds the default
  // record and opens the secret store (which does not contact the keyring
  // yet); nothing is read from disk until ServiceStartup.
  explicit PreferencesService(fileaccess::Manager* fileAccess = nullptr, Options options = {});

  std::string_view serviceName() const override { return "PreferencesService"; }
  void bindMethods(MethodTable& table) override;
  // Loads the file, then moves legacy keys into the store.
  Result<void> ServiceStartup(const Context& ctx) override;
  // Writes the record once more.
  Result<void> ServiceShutdown() override;

  // --- bridge methods ---
  // A copy with both legacy key fields blank.
  Preferences GetPreferences() const;
  // Replaces the whole record (legacy key fields are ignored) after the
  // file-access manager has accepted every path in it; writes the file.
  Result<void> SavePreferences(Preferences p);
  // Moves `path` to the front of recentFiles (at most 20); write errors are
  // logged, not returned.
  void AddRecentFile(std::string path);
  std::string GetVersion() const;
  // The Settings page's save defaults: the output folder (absolute, or "" for
  // ~/Videos/Reelvane), the default quality ("high", "medium", "fast") and
  // loudness ("off", "social", "podcast"). Refused as a whole when one is not
  // valid; written at once.
  Result<void> SetSaveDefaults(std::string outputDir, std::string quality, std::string loudness);
  // Stores a non-empty key or removes the entry for an empty one, then emits
  // "preferences:api-key-status" and "preferences:api-key-saved" in that order.
  Result<void> SetAPIKey(std::string key);
  Result<void> SetRunwayAPIKey(std::string key);
  // False when the store reports an error (no keyring included).
  bool HasAPIKey();
  bool HasRunwayAPIKey();
  APIKeyStatus GetAPIKeyStatus();
  // Emits "preferences:api-key-status" with GetAPIKeyStatus().
  void RequestAPIKeyStatus();
  // Normalised: empty aspect ratio -> "9:16", duration outside 1..10 -> 10.
  OmniSettings GetOmniSettings() const;
  // Stores the five fields as given (reading normalises) and writes the file.
  Result<void> SetOmniSettings(OmniSettings s);

  // The Settings page's content credentials: whether outputs are signed, by
  // whom, and the one sentence about how others see the signer.
  CredentialsSettings GetCredentialsSettings();
  // Turns embedding on or off (written at once; receipts are kept either way).
  Result<void> SetEmbedCredentials(bool on);
  // Signs with the user's own certificate chain and key (PEM files), or,
  // with two empty paths, with the installation's own again.
  Result<CredentialsSettings> SetSigningCertificate(std::string certificatePath, std::string keyPath);

  // --- for the start-up wiring and the other services (any thread) ---
  bool embedCredentials() const;
  SigningIdentity& signingIdentity() { return *m_identity; }
  // Where the save dialog opens: the last export folder while it exists, else
  // the output folder (created when missing); "" when neither can be had.
  std::string exportFolder();
  // The folder exports and renders go to unless the user picks one:
  // defaultOutputDir, else defaultOutputDir() of core (~/Videos/Reelvane).
  std::string outputFolder() const;
  // Remembers the folder of a chosen save location as lastExportDir (written
  // at once; a write error is logged).
  void rememberExportLocation(const std::string& path);
  // The window's last size and place, kept for the next start.
  void rememberWindow(int64_t width, int64_t height, int64_t x, int64_t y);
  // The record as the file holds it now, without touching the service's own
  // (the window is opened before ServiceStartup); defaults when unreadable.
  Preferences readSaved() const;

  // --- for the generation services (any thread) ---
  // The stored key; empty when there is none or the store fails.
  std::string googleAPIKey();
  std::string runwayAPIKey();

  const std::string& filePath() const { return m_filePath; }

private:
  Result<void> load();
  Result<void> saveLocked();  // m_mutex held exclusively
  Result<void> migrateSecrets();
  Result<void> setKey(const std::string& entry, const std::string& key);
  void publishAPIKeySave(std::string_view provider, const Result<void>& outcome);
  bool hasKey(const std::string& entry);
  std::string getKey(const std::string& entry);

  mutable std::shared_mutex m_mutex;
  Preferences m_prefs;
  std::string m_filePath;
  fileaccess::Manager* m_fileAccess = nullptr;
  std::shared_ptr<SecretStore> m_secrets;
  std::optional<Error> m_secretsErr;
  std::unique_ptr<SigningIdentity> m_identity;
};

}  // namespace rv
