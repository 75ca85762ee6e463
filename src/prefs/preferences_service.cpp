/*
 * Keeps one preferences record in memory and mirrors it to a JSON file, while the provider keys go
 * to a separate secret store. A single field table drives both directions between JSON and the
 * record, so decoding and encoding agree on the keys. At start-up load fills the record, then
 * migrateSecrets moves any keys it finds there into the store. Setters check their input before
 * they take the exclusive lock, then change the record and call saveLocked under it; getters copy
 * out under a shared lock. The lock is not recursive, so code holding it must not call a method
 * that takes it again.
 */
#include "prefs/preferences_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <variant>

#include "core/datadir.h"
#include "core/events.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/version.h"
#include "fileaccess/manager.h"

namespace rv {

namespace {

constexpr const char* kFileName = "preferences.json";
// These two names are the entry names in the secret store as well as the provider names in the
// saved event, so changing one would leave keys already stored under the old name unfound.
constexpr const char* kGoogle = "google";
constexpr const char* kRunway = "runway";

using StringList = std::optional<std::vector<std::string>>;
using Member = std::variant<std::string Preferences::*, double Preferences::*, int64_t Preferences::*,
                            bool Preferences::*, StringList Preferences::*>;

// One row ties a JSON key to a pointer to the record's member; decodeField and to_json both visit
// it, so a new preference of an existing type needs only a member and a row. omitEmpty is looked
// at for string members only.
struct Field {
  const char* key;
  Member member;
  bool omitEmpty;  // the legacy key fields
};

// The file's keys, in the order they are written.
const Field kFields[] = {
    {"lastExportDir", &Preferences::lastExportDir, false},
    {"defaultQuality", &Preferences::defaultQuality, false},
    {"defaultVolume", &Preferences::defaultVolume, false},
    {"recentFiles", &Preferences::recentFiles, false},
    {"windowWidth", &Preferences::windowWidth, false},
    {"windowHeight", &Preferences::windowHeight, false},
    {"googleApiKey", &Preferences::googleApiKey, true},
    {"runwayApiKey", &Preferences::runwayApiKey, true},
    {"omniDefaultAspectRatio", &Preferences::omniDefaultAspectRatio, false},
    {"omniDefaultDuration", &Preferences::omniDefaultDuration, false},
    {"omniAvatarEnabled", &Preferences::omniAvatarEnabled, false},
    {"omniAvatarRefImagePath", &Preferences::omniAvatarRefImagePath, false},
    {"omniAvatarRefAudioPath", &Preferences::omniAvatarRefAudioPath, false},
    {"windowX", &Preferences::windowX, false},
    {"windowY", &Preferences::windowY, false},
    {"defaultOutputDir", &Preferences::defaultOutputDir, false},
    {"defaultLoudness", &Preferences::defaultLoudness, false},
    {"embedCredentials", &Preferences::embedCredentials, false},
};

// Folds only A-Z, so other bytes, UTF-8 included, must match exactly: "WindowX" equals "windowx",
// while keys of different length never match.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Files written by earlier versions may differ in the case of a key; an
// exact match still wins over a case-insensitive one.
const Field* findField(std::string_view key) {
  // The whole table is searched for an exact match before any folded comparison, so the order of
  // the rows cannot let a near match win.
  for (const auto& f : kFields)
    if (key == f.key) return &f;
  for (const auto& f : kFields)
    if (equalFoldAscii(key, f.key)) return &f;
  // The caller skips a key that matches no row. Since to_json writes only the table's keys, the
  // next save drops it from the file.
  return nullptr;
}

std::string typeError(const Json& value, const char* key, const char* type) {
  return fmt::format("cannot unmarshal {} into field {} of type {}", value.type_name(), key, type);
}

// Visits the member pointer and picks the conversion from the member's C++ type at compile time.
// Errors name the key as the table spells it, not as the document did.
Result<void> decodeField(const Json& v, const Field& f, Preferences& p) {
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::remove_reference_t<decltype(p.*member)>;
        auto& out = p.*member;
        if constexpr (std::is_same_v<T, StringList>) {
          // For the list, null is a value of its own (no list), unlike for the scalar fields
          // below.
          if (v.is_null()) {
            out.reset();
            return {};
          }
          if (!v.is_array()) return fail(typeError(v, f.key, "list of strings"), ErrorCode::Invalid);
          std::vector<std::string> list;
          for (const auto& e : v) {
            // A null element becomes an empty string, so ["a", null] reads as two entries, "a" and
            // "". Any other non-string element refuses the whole list.
            if (e.is_null()) list.emplace_back();
            else if (e.is_string()) list.push_back(e.get<std::string>());
            else return fail(typeError(e, f.key, "list of strings"), ErrorCode::Invalid);
          }
          out = std::move(list);
          return {};
        } else {
          // null leaves a scalar field as it is.
          if (v.is_null()) return {};
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return fail(typeError(v, f.key, "string"), ErrorCode::Invalid);
            out = v.get<std::string>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return fail(typeError(v, f.key, "bool"), ErrorCode::Invalid);
            out = v.get<bool>();
          } else if constexpr (std::is_same_v<T, double>) {
            // Whole numbers are accepted too, so a volume written as 1 reads as 1.0.
            if (!v.is_number()) return fail(typeError(v, f.key, "float64"), ErrorCode::Invalid);
            out = v.get<double>();
          } else {
            if (v.is_number_integer()) {
              out = v.get<int64_t>();
            } else if (v.is_number_unsigned() &&
                       v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              out = static_cast<int64_t>(v.get<uint64_t>());
            } else {
              // A number written with a fraction is a float to the JSON library even when its
              // value is whole, so 1100.0 is refused for an integer field while 1100 is taken.
              return fail(typeError(v, f.key, "int"), ErrorCode::Invalid);
            }
          }
          return {};
        }
      },
      f.member);
}

// Repairs values on the way out and works on its own copy, so the stored record keeps what was
// given. Durations 1 to 10 pass; 0 and 11 both become 10.
OmniSettings normalised(OmniSettings s) {
  if (s.defaultAspectRatio.empty()) s.defaultAspectRatio = "9:16";
  if (s.defaultDuration < 1 || s.defaultDuration > 10) s.defaultDuration = 10;
  return s;
}

// mkdir -p with the given mode for every directory it creates.
Result<void> makeDirectories(const std::string& dir, mode_t mode) {
  // An empty path ends the recursion for a relative path and means the current directory, which
  // needs no creating.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("mkdir {}: not a directory", dir), ErrorCode::Io);
  }
  auto slash = dir.find_last_of('/');
  // Parents are made first: for "/a/b/c" with only "/a" present, the call for "/a/b" finds "/a",
  // creates "/a/b", and then "c" is made. The slash > 0 test stops at the root, which would
  // otherwise be cut to an empty path.
  if (slash != std::string::npos && slash > 0) RV_CHECK(makeDirectories(dir.substr(0, slash), mode));
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call. It also covers a path with a trailing slash, whose parent step has just made the
  // same directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoError(fmt::format("mkdir {}", dir), errno));
  return {};
}

// Purely textual: "/a/b.mp4" gives "/a", "/b.mp4" gives "/", and a bare "b.mp4" gives "", which
// callers take as no folder.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A key store that cannot be reached right now: start-up goes on, and the
// legacy key stays where it was until a later start can move it.
bool isTransientStoreError(const Error& e) { return e.is(ErrorCode::Unavailable) || e.is(ErrorCode::Deadline); }

}  // namespace

Result<void> decodePreferences(const Json& doc, Preferences& into) {
  // A document that is just null counts as one without keys and leaves the record as it is.
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return fail(fmt::format("cannot unmarshal {} into a preferences record", doc.type_name()), ErrorCode::Invalid);
  // Fields are decoded into a copy that replaces the record only after the last one succeeds. With
  // a valid windowWidth followed by a windowHeight of "x", the call fails and neither value
  // reaches the caller.
  Preferences next = into;
  for (const auto& [key, value] : doc.items()) {
    const Field* f = findField(key);
    if (!f) continue;
    RV_CHECK(decodeField(value, *f, next));
  }
  into = std::move(next);
  return {};
}

void to_json(Json& j, const Preferences& p) {
  j = Json::object();
  for (const auto& f : kFields) {
    std::visit(
        [&](auto member) {
          const auto& v = p.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StringList>) {
            // A missing list is written as null and an empty one as [], so the difference survives
            // a save and a load.
            if (v) j[f.key] = *v;
            else j[f.key] = nullptr;
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!(f.omitEmpty && v.empty())) j[f.key] = v;
          } else {
            j[f.key] = v;
          }
        },
        f.member);
  }
}

void from_json(const Json& j, Preferences& p) {
  // Starts from the defaults rather than from p, so a key absent from the argument resets that
  // preference instead of keeping its current value. p is assigned only after decoding succeeds.
  Preferences fresh;
  auto decoded = decodePreferences(j, fresh);
  if (!decoded) throw nlohmann::json::type_error::create(302, decoded.error().message(), &j);
  p = std::move(fresh);
}

std::string encodePreferences(const Preferences& p) {
  // Invalid UTF-8 in a path must not make the save throw; it is written as U+FFFD.
  return dumpJson(Json(p), 2);
}

PreferencesService::PreferencesService(fileaccess::Manager* fileAccess, Options options)
    : m_fileAccess(fileAccess) {
  std::string dir = options.dataDir.empty() ? DataDir() : options.dataDir;
  m_filePath = dir + "/" + kFileName;
  if (options.secrets) {
    m_secrets = std::move(options.secrets);
  } else if (auto store = openKeyringSecretStore()) {
    m_secrets = std::move(*store);
  } else {
    // A constructor cannot return an error, so it is kept here: ServiceStartup reports it, and
    // setKey returns it while there is no store.
    m_secretsErr = store.error();
  }
  // Must follow the choice of store above, because the identity is handed that same pointer, which
  // is null when opening failed.
  m_identity = std::make_unique<SigningIdentity>(m_secrets, dir);
}

bool PreferencesService::embedCredentials() const {
  std::shared_lock lock(m_mutex);
  return m_prefs.embedCredentials;
}

CredentialsSettings PreferencesService::GetCredentialsSettings() {
  CredentialsSettings s;
  // The lock is taken and released inside embedCredentials, so the calls to the signing identity
  // below run without it.
  s.embed = embedCredentials();
  s.ownCertificate = m_identity->usesOwn();
  s.signer = m_identity->signerName();
  s.note = std::string(credentials::kUnknownSignerNote);
  return s;
}

Result<void> PreferencesService::SetEmbedCredentials(bool on) {
  std::unique_lock lock(m_mutex);
  // The record keeps the new value even if the write fails; the caller gets the error and the next
  // successful save carries the value to disk.
  m_prefs.embedCredentials = on;
  return saveLocked();
}

Result<CredentialsSettings> PreferencesService::SetSigningCertificate(std::string certificatePath, std::string keyPath) {
  // Only two empty paths mean a return to the installation's own certificate. With just one of
  // them empty the pair goes to setOwn like any other.
  if (certificatePath.empty() && keyPath.empty()) {
    RV_CHECK(m_identity->clearOwn());
  } else if (auto set = m_identity->setOwn(certificatePath, keyPath); !set) {
    logf("[Prefs] Signing certificate refused: {}", set.error().message());
    return fail(set.error().wrap("This certificate and key cannot sign content credentials"));
  }
  return GetCredentialsSettings();
}

std::string PreferencesService::outputFolder() const {
  std::shared_lock lock(m_mutex);
  // A stored folder that is not absolute is ignored in favour of core's default. The call below is
  // the free function defaultOutputDir, not the field of the same name.
  if (!m_prefs.defaultOutputDir.empty() && m_prefs.defaultOutputDir.front() == '/') return m_prefs.defaultOutputDir;
  return defaultOutputDir();
}

std::string PreferencesService::exportFolder() {
  std::string last;
  {
    // The scope ends the lock before the disk is touched and before outputFolder takes it again;
    // locking a std::shared_mutex twice on one thread is undefined.
    std::shared_lock lock(m_mutex);
    last = m_prefs.lastExportDir;
  }
  struct stat st{};
  if (!last.empty() && last.front() == '/' && ::stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return last;
  std::string folder = outputFolder();
  // Only the output folder is created on demand. A last export folder that has vanished is passed
  // over, not made again.
  if (auto made = rv::makeDirectories(folder); !made) {
    logf("[Prefs] Could not create the output folder: {}", made.error().message());
    return "";
  }
  return folder;
}

void PreferencesService::rememberExportLocation(const std::string& path) {
  std::string folder = parentOf(path);
  if (folder.empty()) return;
  std::unique_lock lock(m_mutex);
  // Exporting repeatedly into the same folder costs no further file write.
  if (m_prefs.lastExportDir == folder) return;
  m_prefs.lastExportDir = folder;
  if (auto saved = saveLocked(); !saved) logf("[Prefs] Failed to save preferences: {}", saved.error().message());
}

void PreferencesService::rememberWindow(int64_t width, int64_t height, int64_t x, int64_t y) {
  std::unique_lock lock(m_mutex);
  m_prefs.windowWidth = width;
  m_prefs.windowHeight = height;
  m_prefs.windowX = x;
  m_prefs.windowY = y;
  if (auto saved = saveLocked(); !saved) logf("[Prefs] Failed to save preferences: {}", saved.error().message());
}

// Needs no lock, since it reads only the file and m_filePath, which is set in the constructor. A
// missing, malformed or mistyped file gives plain defaults, never a partly decoded record. Unlike
// GetPreferences it does not blank the legacy key fields.
Preferences PreferencesService::readSaved() const {
  Preferences p;
  auto text = readFile(m_filePath);
  if (!text) return p;
  if (auto doc = parseJson(*text)) {
    Preferences decoded;
    if (decodePreferences(*doc, decoded)) p = std::move(decoded);
  }
  return p;
}

Result<void> PreferencesService::SetSaveDefaults(std::string outputDir, std::string quality, std::string loudness) {
  if (!outputDir.empty() && outputDir.front() != '/')
    return fail("The output folder must be a full path, such as /home/you/Videos/Reelvane.", ErrorCode::Invalid);
  // C file functions stop at the first NUL, so a path containing one would name a different folder
  // on disk than the string that was checked.
  if (outputDir.find('\0') != std::string::npos) return fail("The output folder is not a valid path.", ErrorCode::Invalid);
  if (quality != "high" && quality != "medium" && quality != "fast")
    return fail(fmt::format("unknown quality {}", goQuote(quality)), ErrorCode::Invalid);
  if (loudness != "off" && loudness != "social" && loudness != "podcast")
    return fail(fmt::format("unknown loudness {}", goQuote(loudness)), ErrorCode::Invalid);
  // Comes after the plain checks and before the lock: a bad quality or loudness never reaches the
  // manager, and a refused folder leaves all three settings as they were.
  if (m_fileAccess && !outputDir.empty()) RV_CHECK(m_fileAccess->EnsureDirectory(outputDir));
  std::unique_lock lock(m_mutex);
  m_prefs.defaultOutputDir = std::move(outputDir);
  m_prefs.defaultQuality = std::move(quality);
  m_prefs.defaultLoudness = std::move(loudness);
  return saveLocked();
}

// The strings are the names callers use, so renaming a C++ method must not change them;
// outputFolder, for one, is bound as GetOutputFolder.
void PreferencesService::bindMethods(MethodTable& t) {
  t.add("GetPreferences", this, &PreferencesService::GetPreferences);
  t.add("SavePreferences", this, &PreferencesService::SavePreferences);
  t.add("AddRecentFile", this, &PreferencesService::AddRecentFile);
  t.add("GetVersion", this, &PreferencesService::GetVersion);
  t.add("SetAPIKey", this, &PreferencesService::SetAPIKey);
  t.add("SetRunwayAPIKey", this, &PreferencesService::SetRunwayAPIKey);
  t.add("HasAPIKey", this, &PreferencesService::HasAPIKey);
  t.add("HasRunwayAPIKey", this, &PreferencesService::HasRunwayAPIKey);
  t.add("GetAPIKeyStatus", this, &PreferencesService::GetAPIKeyStatus);
  t.add("RequestAPIKeyStatus", this, &PreferencesService::RequestAPIKeyStatus);
  t.add("GetOmniSettings", this, &PreferencesService::GetOmniSettings);
  t.add("SetOmniSettings", this, &PreferencesService::SetOmniSettings);
  t.add("GetOutputFolder", this, &PreferencesService::outputFolder);
  t.add("SetSaveDefaults", this, &PreferencesService::SetSaveDefaults);
  t.add("GetCredentialsSettings", this, &PreferencesService::GetCredentialsSettings);
  t.add("SetEmbedCredentials", this, &PreferencesService::SetEmbedCredentials);
  t.add("SetSigningCertificate", this, &PreferencesService::SetSigningCertificate);
  // googleAPIKey and runwayAPIKey are deliberately not bound: the values never
  // travel to the front end.
}

Result<void> PreferencesService::ServiceStartup(const Context&) {
  if (m_secretsErr) return fail(*m_secretsErr);
  // load has to run first, because migrateSecrets finds the legacy keys in the loaded record.
  RV_CHECK(load());
  return migrateSecrets();
}

Result<void> PreferencesService::ServiceShutdown() {
  std::unique_lock lock(m_mutex);
  // Also a last chance for changes whose earlier write failed, since they are still in the record.
  return saveLocked();
}

Result<void> PreferencesService::load() {
  std::unique_lock lock(m_mutex);
  auto text = readFile(m_filePath);
  if (!text) {
    // Only a missing file counts as a first start; any other read error is returned and ends
    // start-up.
    if (text.error().is(ErrorCode::NotFound)) {
      logf("[Prefs] No preferences file found, using defaults");
      return {};
    }
    return fail(text.error());
  }
  Result<void> decoded;
  if (auto doc = parseJson(*text); !doc) {
    decoded = fail(doc.error());
  } else {
    // Library exceptions thrown while values are converted become an ordinary failure here, so a
    // bad document takes the same logged path as a mistyped field.
    try {
      decoded = decodePreferences(*doc, m_prefs);
    } catch (const nlohmann::json::exception& e) {
      decoded = fail(e.what(), ErrorCode::Invalid);
    }
  }
  if (!decoded) {
    logf("[Prefs] Failed to parse preferences: {}", decoded.error().message());
    return {};
  }
  logf("[Prefs] Loaded preferences from {}", m_filePath);
  return {};
}

Result<void> PreferencesService::saveLocked() {
  // The directory may not exist before the first save. It and the file are opened to the owner
  // alone, which matters while a legacy key is still waiting in the file.
  RV_CHECK(makeDirectories(parentOf(m_filePath), 0700));
  return writeFileAtomic(m_filePath, encodePreferences(m_prefs), 0600);
}

Preferences PreferencesService::GetPreferences() const {
  std::shared_lock lock(m_mutex);
  Preferences copy = m_prefs;
  copy.googleApiKey.clear();
  copy.runwayApiKey.clear();
  return copy;
}

Result<void> PreferencesService::SavePreferences(Preferences p) {
  // All path checks run before the lock is taken and before the record changes, so one refused
  // path leaves the preferences untouched. Empty paths mean not set and are skipped.
  if (m_fileAccess) {
    if (!p.lastExportDir.empty()) RV_CHECK(m_fileAccess->EnsureDirectory(p.lastExportDir));
    if (p.recentFiles)
      for (const auto& f : *p.recentFiles)
        if (!f.empty()) RV_CHECK(m_fileAccess->EnsureFile(f));
    if (!p.omniAvatarRefImagePath.empty()) RV_CHECK(m_fileAccess->EnsureFile(p.omniAvatarRefImagePath));
    if (!p.omniAvatarRefAudioPath.empty()) RV_CHECK(m_fileAccess->EnsureFile(p.omniAvatarRefAudioPath));
  }
  std::unique_lock lock(m_mutex);
  // Callers never set the legacy key fields. A legacy key that could not be
  // moved into the keyring yet stays as it was, so it is not lost before a
  // later start migrates it.
  p.googleApiKey = m_prefs.googleApiKey;
  p.runwayApiKey = m_prefs.runwayApiKey;
  m_prefs = std::move(p);
  return saveLocked();
}

void PreferencesService::AddRecentFile(std::string path) {
  // An empty path is no file; it would only put a blank line in the list.
  if (path.empty()) return;
  if (m_fileAccess) {
    if (auto r = m_fileAccess->EnsureFile(path); !r) {
      logf("[Prefs] Failed to remember recent file: {}", r.error().message());
      return;
    }
  }
  std::unique_lock lock(m_mutex);
  // The new path goes first and the old entries follow in order without it: adding b to [a, b, c]
  // gives [b, a, c], so a path already in the list moves instead of appearing twice.
  std::vector<std::string> next{path};
  if (m_prefs.recentFiles)
    for (auto& old : *m_prefs.recentFiles)
      if (old != path) next.push_back(std::move(old));
  // The oldest entries are at the end, so cutting there drops them: a new path added to 20 others
  // makes 21, and the last one goes.
  if (next.size() > kMaxRecentFiles) next.resize(kMaxRecentFiles);
  m_prefs.recentFiles = std::move(next);
  (void)saveLocked();
}

std::string PreferencesService::GetVersion() const { return std::string(versionString()); }

// An empty key means delete. The store is called before the lock is taken, so a slow keyring does
// not hold up readers of the preferences. The result returned is the store's alone; a failed
// rewrite of the file is only logged.
Result<void> PreferencesService::setKey(const std::string& entry, const std::string& key) {
  Result<void> outcome;
  if (!m_secrets) outcome = fail(m_secretsErr.value_or(Error("no secret store")));
  else if (!key.empty()) outcome = m_secrets->Set(entry, key);
  else outcome = m_secrets->Delete(entry);
  if (outcome) {
    // The keyring now speaks for this provider; a legacy copy still waiting
    // in the file (keyring unreachable at start) is obsolete.
    std::unique_lock lock(m_mutex);
    std::string& legacy = entry == kGoogle ? m_prefs.googleApiKey : m_prefs.runwayApiKey;
    if (!legacy.empty()) {
      // Without this a removed key would come back: with the entry deleted but the legacy copy
      // still in the file, the next start's migration would find no entry and store the old key
      // again.
      legacy.clear();
      if (auto saved = saveLocked(); !saved)
        logf("[Prefs] Failed to save preferences: {}", saved.error().message());
    }
  }
  // Runs after the lock's scope has ended, and for failures too, so the front end gets an answer
  // to each attempt.
  publishAPIKeySave(entry, outcome);
  return outcome;
}

Result<void> PreferencesService::SetAPIKey(std::string key) { return setKey(kGoogle, key); }
Result<void> PreferencesService::SetRunwayAPIKey(std::string key) { return setKey(kRunway, key); }

bool PreferencesService::hasKey(const std::string& entry) {
  if (!m_secrets) return false;
  auto r = m_secrets->Exists(entry);
  // A lookup error and a missing entry both read as false; callers that must tell them apart, as
  // migrateSecrets does, ask the store directly.
  return r && *r;
}

std::string PreferencesService::getKey(const std::string& entry) {
  if (!m_secrets) return "";
  auto r = m_secrets->Get(entry);
  return r ? std::move(*r) : std::string();
}

bool PreferencesService::HasAPIKey() { return hasKey(kGoogle); }
bool PreferencesService::HasRunwayAPIKey() { return hasKey(kRunway); }
std::string PreferencesService::googleAPIKey() { return getKey(kGoogle); }
std::string PreferencesService::runwayAPIKey() { return getKey(kRunway); }

APIKeyStatus PreferencesService::GetAPIKeyStatus() {
  APIKeyStatus s;
  s.google = HasAPIKey();
  s.runway = HasRunwayAPIKey();
  return s;
}

void PreferencesService::RequestAPIKeyStatus() { EmitToFrontend("preferences:api-key-status", Json(GetAPIKeyStatus())); }

void PreferencesService::publishAPIKeySave(std::string_view provider, const Result<void>& outcome) {
  // The status is queried afresh from the store, so it shows what is really there even when the
  // save failed.
  RequestAPIKeyStatus();
  Json payload = Json::object();
  payload["provider"] = provider;
  payload["saved"] = outcome.has_value();
  EmitToFrontend("preferences:api-key-saved", payload);
}

// Holds the lock across the store calls, so no setter can change the record halfway. The key is
// stored before it is blanked in the file; if the program stops in between, the next start finds
// the entry present and only blanks the file.
Result<void> PreferencesService::migrateSecrets() {
  std::unique_lock lock(m_mutex);
  bool blanked = false;
  for (const char* entry : {kGoogle, kRunway}) {
    // entry is a plain char pointer here; the string_view makes this a comparison of text rather
    // than of addresses.
    std::string& legacy = entry == std::string_view(kGoogle) ? m_prefs.googleApiKey : m_prefs.runwayApiKey;
    // Nothing to move: the keyring is not contacted at start at all.
    if (legacy.empty()) continue;
    std::string prefix = fmt::format("migrate {} API key", entry);
    if (!m_secrets) return fail(m_secretsErr.value_or(Error("no secret store")).wrap(prefix));
    auto exists = m_secrets->Exists(entry);
    Result<void> stored;
    // A failed lookup is not taken as a missing entry, so a key that may already be stored is not
    // overwritten. When the entry exists, stored keeps its initial success.
    if (!exists) stored = fail(exists.error());
    else if (!*exists) stored = m_secrets->Set(entry, legacy);
    if (!stored) {
      if (isTransientStoreError(stored.error())) {
        logf("[Prefs] Keeping the legacy {} API key in the preferences file for now: {}", entry,
             stored.error().message());
        // Goes on to the other provider, whose key is tried independently. Any error that is not
        // transient ends the migration and start-up with it.
        continue;
      }
      return fail(stored.error().wrap(prefix));
    }
    // Also when the store already had an entry: the stored one wins.
    legacy.clear();
    blanked = true;
  }
  // One write covers both keys, and none happens when neither moved.
  if (blanked) return saveLocked();
  return {};
}

OmniSettings PreferencesService::GetOmniSettings() const {
  std::shared_lock lock(m_mutex);
  OmniSettings s;
  s.defaultAspectRatio = m_prefs.omniDefaultAspectRatio;
  s.defaultDuration = m_prefs.omniDefaultDuration;
  s.avatarEnabled = m_prefs.omniAvatarEnabled;
  s.avatarRefImagePath = m_prefs.omniAvatarRefImagePath;
  s.avatarRefAudioPath = m_prefs.omniAvatarRefAudioPath;
  // A fresh record holds an empty aspect ratio and duration 0, so callers see "9:16" and 10
  // without either being written to the file.
  return normalised(std::move(s));
}

Result<void> PreferencesService::SetOmniSettings(OmniSettings s) {
  // Both reference files must be accepted before any of the five fields changes.
  if (m_fileAccess) {
    if (!s.avatarRefImagePath.empty()) RV_CHECK(m_fileAccess->RememberFile(s.avatarRefImagePath));
    if (!s.avatarRefAudioPath.empty()) RV_CHECK(m_fileAccess->RememberFile(s.avatarRefAudioPath));
  }
  std::unique_lock lock(m_mutex);
  m_prefs.omniDefaultAspectRatio = std::move(s.defaultAspectRatio);
  m_prefs.omniDefaultDuration = s.defaultDuration;
  m_prefs.omniAvatarEnabled = s.avatarEnabled;
  m_prefs.omniAvatarRefImagePath = std::move(s.avatarRefImagePath);
  m_prefs.omniAvatarRefAudioPath = std::move(s.avatarRefAudioPath);
  return saveLocked();
}

}  // namespace rv
