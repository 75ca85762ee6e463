// The real keyring store on a desktop without a Secret Service: the session
// bus address points at nothing, or at a peer that never answers.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "prefs/preferences_service.h"
#include "prefs/signing_identity.h"
#include "prefs/secret_store.h"
#include "prefs_test_support.h"

namespace {

using rvtest::Capture;
using rvtest::readText;
using rvtest::ScratchDir;
using rvtest::writeText;
using ::testing::HasSubstr;

// Points GDBus at the given address for the lifetime of the object, with no
// X display to autolaunch a bus from.
class SessionBusAt {
public:
  explicit SessionBusAt(const std::string& address) {
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* old = ::getenv(v);
      m_saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  }
  ~SessionBusAt() {
    for (const auto& [name, value] : m_saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(NoKeyring, TheApplicationStartsAndKeyCallsSayWhatIsMissing) {
  ScratchDir dir;
  SessionBusAt bus("unix:path=" + dir.file("no-bus-here"));
  Capture cap;
  rv::PreferencesService svc(nullptr, {dir.path(), nullptr});  // the system keyring
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());

  EXPECT_FALSE(svc.HasAPIKey());
  EXPECT_FALSE(svc.HasRunwayAPIKey());
  EXPECT_EQ(svc.googleAPIKey(), "");
  EXPECT_EQ(svc.GetAPIKeyStatus(), (rv::APIKeyStatus{false, false}));
  cap.takeEvents();

  for (bool runway : {false, true}) {
    for (std::string key : {"AIza-nowhere-to-go", ""}) {
      SCOPED_TRACE(std::string(runway ? "runway" : "google") + (key.empty() ? " remove" : " set"));
      auto r = runway ? svc.SetRunwayAPIKey(key) : svc.SetAPIKey(key);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(),
                "no system credential store is available — install and unlock a Secret Service keyring (GNOME "
                "Keyring or KWallet)");
      EXPECT_TRUE(r.error().is(rv::ErrorCode::Unavailable));
      auto events = cap.takeEvents();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].name, "preferences:api-key-status");
      EXPECT_EQ(events[1].payload, (rv::Json{{"provider", runway ? "runway" : "google"}, {"saved", false}}));
    }
  }
  EXPECT_TRUE(cap.logged("[Prefs] System credential store not reachable: "));
  for (const auto& l : cap.logLines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("AIza-nowhere-to-go")));
}

TEST(NoKeyring, ALegacyKeyWaitsInTheFileInsteadOfBeingLost) {
  ScratchDir dir;
  SessionBusAt bus("unix:path=" + dir.file("no-bus-here"));
  writeText(dir.file("preferences.json"), R"({"googleApiKey":"AIza-legacy-kept"})");
  rv::PreferencesService svc(nullptr, {dir.path(), nullptr});
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  EXPECT_FALSE(svc.HasAPIKey());
  EXPECT_EQ(svc.GetPreferences().googleApiKey, "");
  ASSERT_TRUE(svc.ServiceShutdown().has_value());
  EXPECT_THAT(readText(dir.file("preferences.json")), HasSubstr("AIza-legacy-kept"));
}

// Accepts D-Bus connections and never says a word.
class SilentPeer {
public:
  explicit SilentPeer(const std::string& path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0)
      throw std::runtime_error("cannot listen on " + path);
    m_thread = std::thread([this] {
      while (true) {
        int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listening socket was shut down
        std::lock_guard lock(m_mutex);
        m_clients.push_back(c);
      }
    });
  }
  // Hangs up on everyone, which ends any handshake still waiting on us.
  ~SilentPeer() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
    std::lock_guard lock(m_mutex);
    for (int c : m_clients) ::close(c);
  }

private:
  int m_fd = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<int> m_clients;
};

// The real keyring store on a session bus whose one peer never answers,
// with the given time limit. The store is the first member, so the peer
// hangs up first and the store's worker is free when the store goes.
struct SilentKeyring {
  SilentKeyring(const std::string& socketPath, std::chrono::milliseconds timeout)
      : peer(socketPath), bus("unix:path=" + socketPath) {
    auto opened = rv::openKeyringSecretStore({timeout});
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::move(*opened);
  }
  std::shared_ptr<rv::SecretStore> store;
  SilentPeer peer;
  SessionBusAt bus;
};

// A keyring that never answers (a prompt nobody answers): the signing key
// is asked for once and the time limit waited out once; every later output
// of the run gets the same answer at once.
TEST(NoKeyring, ASigningKeyThatTimesOutIsWaitedForOnce) {
  for (bool identityOnDisk : {false, true}) {
    SCOPED_TRACE(identityOnDisk ? "identity made before" : "first use");
    ScratchDir dir;
    if (identityOnDisk) {
      auto made = rv::credentials::makeInstallationIdentity("Reelvane installation");
      ASSERT_TRUE(made.has_value());
      std::filesystem::create_directories(dir.file("credentials"));
      writeText(dir.file("credentials/installation.pem"), made->certificateChain);
    }
    SilentKeyring silent(dir.file("silent-bus"), std::chrono::milliseconds(300));
    auto store = std::make_shared<rvtest::CountingStore>(silent.store);
    rv::SigningIdentity identity(store, dir.path());
    auto first = identity.get();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().is(rv::ErrorCode::Deadline)) << first.error().message();
    EXPECT_EQ(store->calls, 1);
    for (int item = 0; item < 5; ++item) {
      auto again = identity.get();
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().is(rv::ErrorCode::Deadline));
    }
    EXPECT_EQ(store->calls, 1);
  }
}

TEST(NoKeyring, AStoreThatNeverAnswersFailsAfterTheTimeout) {
  ScratchDir dir;
  SilentKeyring silent(dir.file("silent-bus"), std::chrono::milliseconds(300));
  std::shared_ptr<rv::SecretStore>& store = silent.store;
  struct Op {
    const char* name;
    std::function<rv::Error()> run;
  };
  const Op ops[] = {
      {"Exists", [&] { return store->Exists("google").error(); }},
      {"Get", [&] { return store->Get("google").error(); }},
      {"Set", [&] { return store->Set("google", "AIza-silent").error(); }},
      {"Delete", [&] { return store->Delete("runway").error(); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    rv::Error e = op.run();
    EXPECT_TRUE(e.is(rv::ErrorCode::Deadline)) << e.message();
    EXPECT_EQ(e.message(), "the system credential store did not answer within 300ms — unlock the keyring and try again");
  }
  // Through the service, a silent store reads as "no key" and a save fails.
  rv::PreferencesService svc(nullptr, {dir.path(), store});
  ASSERT_TRUE(svc.ServiceStartup(rv::Context::background()).has_value());
  EXPECT_FALSE(svc.HasAPIKey());
  auto r = svc.SetAPIKey("AIza-silent");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("did not answer within 300ms"));
}

}  // namespace
