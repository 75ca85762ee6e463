// Against a real gnome-keyring-daemon: run through with-keyring.sh, which
// gives this process a private session bus with an unlocked keyring.
#include <libsecret/secret.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "prefs/preferences_service.h"
#include "prefs/secret_store.h"
#include "prefs_test_support.h"

namespace {

using rvtest::Capture;
using rvtest::CountingStore;
using rvtest::readText;
using rvtest::ScratchDir;
using rvtest::writeText;
using ::testing::HasSubstr;
using ::testing::Not;

// What another Secret Service client sees: the items with our two
// attributes, found without our schema.
struct SeenItem {
  std::string label;
  std::string secret;
};
// A failed search is reported with ADD_FAILURE rather than a fatal assertion, because those cannot
// be used in a function that returns a value. The caller still gets a vector, so check its size
// before indexing, or use at().
std::vector<SeenItem> itemsFor(const std::string& provider) {
  GError* err = nullptr;
  // The table is made without destroy functions, so it only borrows its strings: provider has to
  // outlive the search, and the unref below frees the table alone.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "application", (gpointer) "reelvane");
  g_hash_table_insert(attrs, (gpointer) "provider", (gpointer) provider.c_str());
  // SECRET_SEARCH_ALL matters for the size checks in the tests: without it at most one match comes
  // back and a duplicate item would go unnoticed. Without SECRET_SEARCH_LOAD_SECRETS the items
  // would arrive with no secret to compare.
  GList* found = secret_service_search_sync(
      nullptr, nullptr, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &err);
  g_hash_table_unref(attrs);
  std::vector<SeenItem> out;
  for (GList* l = found; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    SeenItem seen;
    // The label is a fresh copy to be freed with g_free, while the secret below is a counted
    // reference to be released with secret_value_unref.
    gchar* label = secret_item_get_label(item);
    seen.label = label ? label : "";
    g_free(label);
    if (SecretValue* v = secret_item_get_secret(item)) {
      seen.secret = secret_value_get_text(v);
      secret_value_unref(v);
    }
    out.push_back(seen);
  }
  // Frees the list nodes and drops the reference held on each item; the strings in out are copies
  // and stay valid.
  g_list_free_full(found, g_object_unref);
  if (err) {
    ADD_FAILURE() << "search failed: " << err->message;
    g_error_free(err);
  }
  return out;
}

// Opens a new store on each call, so a check made through it does not depend on state kept in an
// earlier store object. Failure throws, which GoogleTest reports as a failed test.
std::shared_ptr<rv::SecretStore> keyring() {
  auto s = rv::openKeyringSecretStore();
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

class Keyring : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run me through with-keyring.sh";
    // All tests here share one keyring session, so leftovers from an earlier test are removed
    // first. This relies on Delete succeeding for a missing key. The c2pa-installation item is not
    // covered, so the tests that need it absent delete it themselves.
    for (const char* p : {"google", "runway"}) ASSERT_TRUE(keyring()->Delete(p).has_value());
  }
};

TEST_F(Keyring, SetReadReplaceDeleteOneItemPerProvider) {
  auto store = keyring();
  EXPECT_EQ(store->Exists("google").value(), false);
  // A missing key is a plain false from Exists but a NotFound error from Get.
  EXPECT_TRUE(store->Get("google").error().is(rv::ErrorCode::NotFound));

  ASSERT_TRUE(store->Set("google", "AIza-first").has_value());
  // The space and the non-ASCII letter check that a secret comes back unchanged as UTF-8.
  ASSERT_TRUE(store->Set("runway", "key_runway \u00e9 1").has_value());
  EXPECT_EQ(store->Exists("google").value(), true);
  EXPECT_EQ(store->Get("google").value(), "AIza-first");
  EXPECT_EQ(store->Get("runway").value(), "key_runway \u00e9 1");

  ASSERT_TRUE(store->Set("google", "AIza-second").has_value());
  auto seen = itemsFor("google");
  ASSERT_EQ(seen.size(), 1u) << "a second Set must replace, not add";
  EXPECT_EQ(seen[0].secret, "AIza-second");
  EXPECT_EQ(seen[0].label, "Reelvane Google API key");
  ASSERT_EQ(itemsFor("runway").size(), 1u);

  // A new store object (as after a restart) sees the same items.
  EXPECT_EQ(keyring()->Get("google").value(), "AIza-second");

  ASSERT_TRUE(store->Delete("google").has_value());
  EXPECT_EQ(store->Exists("google").value(), false);
  EXPECT_TRUE(itemsFor("google").empty());
  EXPECT_EQ(store->Exists("runway").value(), true);
  ASSERT_TRUE(store->Delete("google").has_value()) << "removing a missing key is no error";
}

TEST_F(Keyring, ServiceKeysLiveOnlyInTheKeyring) {
  ScratchDir dir;
  Capture cap;
  // The store in the options is null here, and the itemsFor checks below show that the keys then
  // land in the real keyring.
  rv::PreferencesService svc(nullptr, {dir.path(), nullptr});
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  EXPECT_EQ(svc.GetAPIKeyStatus(), (rv::APIKeyStatus{false, false}));

  ASSERT_TRUE(svc.SetAPIKey("AIza-service-key").has_value());
  ASSERT_TRUE(svc.SetRunwayAPIKey("rw-service-key").has_value());
  EXPECT_TRUE(svc.HasAPIKey());
  EXPECT_TRUE(svc.HasRunwayAPIKey());
  EXPECT_EQ(svc.googleAPIKey(), "AIza-service-key");
  EXPECT_EQ(svc.runwayAPIKey(), "rw-service-key");
  EXPECT_EQ(itemsFor("google").at(0).secret, "AIza-service-key");

  ASSERT_TRUE(svc.SetAPIKey("").has_value());
  EXPECT_FALSE(svc.HasAPIKey());
  EXPECT_EQ(svc.googleAPIKey(), "");
  EXPECT_TRUE(itemsFor("google").empty());

  auto events = cap.takeEvents();
  // Three key changes give six events, so indexes 4 and 5 belong to the last one: first the new
  // status, with google now false and runway still true, then the saved notice.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].name, "preferences:api-key-status");
  EXPECT_EQ(events[4].payload, (rv::Json{{"google", false}, {"runway", true}}));
  EXPECT_EQ(events[5].name, "preferences:api-key-saved");
  EXPECT_EQ(events[5].payload, (rv::Json{{"provider", "google"}, {"saved", true}}));

  ASSERT_TRUE(svc.ServiceShutdown().has_value());
  std::string file = readText(svc.filePath());
  // An empty text would pass every "does not contain" check below without proving anything.
  ASSERT_FALSE(file.empty());
  for (const char* key : {"AIza-service-key", "rw-service-key"}) {
    EXPECT_THAT(file, Not(HasSubstr(key)));
    for (const auto& e : events) EXPECT_THAT(e.payload.dump(), Not(HasSubstr(key)));
    for (const auto& l : cap.logLines()) EXPECT_THAT(l, Not(HasSubstr(key)));
  }
}

TEST_F(Keyring, ALegacyKeyInTheFileMovesIntoTheKeyring) {
  ScratchDir dir;
  std::string path = dir.file("preferences.json");
  writeText(path, R"({
  "defaultQuality": "low",
  "googleApiKey": "AIza-from-an-old-file",
  "windowWidth": 1300
})");
  {
    rv::PreferencesService svc(nullptr, {dir.path(), nullptr});
    ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
    EXPECT_TRUE(svc.HasAPIKey());
    // The file named only a Google key, so the move must not make the other provider look
    // configured.
    EXPECT_FALSE(svc.HasRunwayAPIKey());
    EXPECT_EQ(svc.googleAPIKey(), "AIza-from-an-old-file");
    std::string file = readText(path);
    EXPECT_THAT(file, Not(HasSubstr("googleApiKey")));
    EXPECT_THAT(file, Not(HasSubstr("AIza-from-an-old-file")));
    auto j = rv::Json::parse(file);
    EXPECT_EQ(j["defaultQuality"], "low");
    EXPECT_EQ(j["windowWidth"], 1300);
  }
  EXPECT_EQ(itemsFor("google").at(0).secret, "AIza-from-an-old-file");

  // With a key already stored, a legacy value is dropped, not copied over it.
  writeText(path, R"({"googleApiKey":"AIza-stale","runwayApiKey":"rw-from-an-old-file"})");
  // Google already has an item from the first start, so AIza-stale is discarded; Runway has none,
  // so its value is moved in.
  rv::PreferencesService again(nullptr, {dir.path(), nullptr});
  ASSERT_TRUE(again.ServiceStartup(rv::Context::background()).has_value());
  EXPECT_EQ(again.googleAPIKey(), "AIza-from-an-old-file");
  EXPECT_EQ(again.runwayAPIKey(), "rw-from-an-old-file");
  // "ApiKey" is part of both field names, so this shows that the dropped value left the file as
  // well as the moved one.
  EXPECT_THAT(readText(path), Not(HasSubstr("ApiKey")));
}

TEST_F(Keyring, ConcurrentCallersEachGetAnAnswer) {
  auto store = keyring();
  ASSERT_TRUE(store->Set("runway", "rw-shared").has_value());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads read and even threads test for existence: 8 threads times 5 rounds gives the
      // 40 expected below. value_or turns an error into a wrong answer, so a failed call lowers
      // the count.
      for (int i = 0; i < 5; ++i) {
        if (t % 2) {
          if (store->Get("runway").value_or("") == "rw-shared") ++good;
        } else {
          if (store->Exists("runway").value_or(false)) ++good;
        }
      }
    });
  // The threads use store and good by reference, so they must all end before the count is read and
  // the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace

namespace {

TEST_F(Keyring, TheSigningKeyIsMadeOnceAndLivesOnlyInTheKeyring) {
  ScratchDir dir;
  ASSERT_TRUE(keyring()->Delete("c2pa-installation").has_value());
  std::string key;
  {
    rv::PreferencesService svc(nullptr, {dir.path(), nullptr});
    auto id = svc.signingIdentity().get();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    key = id->privateKey;
    EXPECT_THAT(key, HasSubstr("PRIVATE KEY"));
    auto seen = itemsFor("c2pa-installation");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].secret, key);
    EXPECT_EQ(seen[0].label, "Reelvane content credentials signing key");
    EXPECT_EQ(svc.GetCredentialsSettings().signer,
              "Reelvane installation (Reelvane installation content credentials)");
  }
  // A later start signs with the same key; no file holds it.
  rv::PreferencesService again(nullptr, {dir.path(), nullptr});
  // An equal key shows that the second service read the stored item instead of generating another.
  EXPECT_EQ(again.signingIdentity().get().value().privateKey, key);
  // Searching for the PEM marker rather than this key's text would also catch a different private
  // key written anywhere under the data directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) EXPECT_THAT(readText(e.path().string()), Not(HasSubstr("PRIVATE KEY"))) << e.path();
  }
  ASSERT_TRUE(keyring()->Delete("c2pa-installation").has_value());
}

// Locks the default collection, as the desktop's lock screen does (for the
// rest of this keyring session: the test runs in a session of its own).
void lockDefaultCollection() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(svc, nullptr) << (err ? err->message : "");
  SecretCollection* col =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(col, nullptr) << (err ? err->message : "");
  // The list only borrows col, so g_list_free releases the nodes and col still needs its own unref
  // below.
  GList* objects = g_list_append(nullptr, col);
  secret_service_lock_sync(svc, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  // The lock call can return without an error and still leave the collection unlocked, so the
  // state itself is checked.
  EXPECT_TRUE(secret_collection_get_locked(col));
  g_object_unref(col);
  g_object_unref(svc);
}

// A locked keyring that nobody unlocks (no prompt can show in this session):
// the signing key is asked for once, a key it hides is not taken for a
// missing one (no new key replaces it), and every later output of the run
// gets the same answer without asking the keyring again. The same for a
// first use, whose new key the locked keyring refuses.
TEST_F(Keyring, ALockedKeyringIsAskedOncePerRun) {
  ScratchDir made;
  ASSERT_TRUE(keyring()->Delete("c2pa-installation").has_value());
  {
    // Made while the keyring is still open, this leaves the key in the keyring and the certificate
    // file on disk, which stays readable after the lock.
    rv::PreferencesService svc(nullptr, {made.path(), nullptr});
    ASSERT_TRUE(svc.signingIdentity().get().has_value());
  }
  const std::string chain = readText(made.file("credentials/installation.pem"));
  lockDefaultCollection();

  ScratchDir firstUse;
  struct Case {
    const char* name;
    std::string dataDir;
    const char* message;
  } cases[] = {
      {"identity made before", made.path(), "the system keyring is locked and was not unlocked"},
      {"first use", firstUse.path(), "Cannot create an item in a locked collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = rv::openKeyringSecretStore({std::chrono::milliseconds(2000)});
    ASSERT_TRUE(opened.has_value());
    // Each case gets its own counter and service, so neither the count nor a remembered failure
    // carries over.
    auto store = std::make_shared<CountingStore>(*opened);
    rv::PreferencesService svc(nullptr, {c.dataDir, store});
    auto first = svc.signingIdentity().get();
    ASSERT_FALSE(first.has_value());
    EXPECT_THAT(first.error().message(), HasSubstr(c.message));
    const int asked = store->calls;
    // If the store had never been called, the unchanged count checked below would prove nothing.
    EXPECT_GE(asked, 1);
    for (int item = 0; item < 5; ++item) {
      auto again = svc.signingIdentity().get();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), first.error().message());
    }
    EXPECT_EQ(store->calls, asked);
  }
  // A replaced identity would show up as a changed file here, and a refused first use must not
  // leave a certificate whose key was never stored.
  EXPECT_EQ(readText(made.file("credentials/installation.pem")), chain);
  EXPECT_FALSE(std::filesystem::exists(firstUse.file("credentials/installation.pem")));
}

}  // namespace
