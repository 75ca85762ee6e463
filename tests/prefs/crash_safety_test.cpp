// A process killed in the middle of saving must leave preferences.json either
// as it was or as it was about to become, never torn.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "prefs/preferences_service.h"
#include "prefs_test_support.h"

namespace {

using rvtest::FakeSecretStore;
using rvtest::readText;
using rvtest::ScratchDir;

// Generation n: every field that can carry text carries n, and the list is
// long enough that one write spans many pages.
rv::Preferences generation(long n) {
  rv::Preferences p;
  std::string tag = "gen-" + std::to_string(n);
  p.lastExportDir = "/exports/" + tag;
  p.defaultQuality = tag;
  p.windowWidth = n;
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) files.push_back("/media/" + tag + "/" + std::string(4000, 'a' + i % 26));
  p.recentFiles = std::move(files);
  p.omniAvatarRefImagePath = "/avatars/" + tag + ".png";
  return p;
}

// The generation a file holds, or -1 when it is not one whole generation.
long wholeGeneration(const std::string& text) {
  rv::Json j;
  try {
    j = rv::Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return -1;
  }
  rv::Preferences got;
  if (!rv::decodePreferences(j, got)) return -1;
  if (got.windowWidth < 0) return -1;
  return got == generation(got.windowWidth) ? got.windowWidth : -1;
}

TEST(PreferencesCrashSafety, KilledDuringSavesTheFileIsAlwaysOldOrNew) {
  ScratchDir dir;
  auto store = std::make_shared<FakeSecretStore>();
  std::string path = dir.file("preferences.json");
  {
    rv::PreferencesService first(nullptr, {dir.path(), store});
    ASSERT_TRUE(first.ServiceStartup(rv::Context::background()).has_value());
    ASSERT_TRUE(first.SavePreferences(generation(0)).has_value());
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 15000);
  long last = 0;
  int rounds = 100, killedMidRun = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      rv::PreferencesService svc(nullptr, {dir.path(), store});
      if (!svc.ServiceStartup(rv::Context::background())) ::_exit(3);
      long n = wholeGeneration(readText(path));
      if (n < 0) ::_exit(4);
      char ready = 'r';
      if (::write(fds[1], &ready, 1) != 1) ::_exit(5);
      // Each save writes the next generation; the file's generation tells
      // the parent where we got to.
      for (long k = n + 1;; ++k)
        if (!svc.SavePreferences(generation(k))) ::_exit(6);
    }
    ::close(fds[1]);
    char ready = 0;
    ASSERT_EQ(::read(fds[0], &ready, 1), 1) << "child did not start saving";
    ::close(fds[0]);
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    if (WTERMSIG(status) == SIGKILL) ++killedMidRun;

    std::string text = readText(path);
    long n = wholeGeneration(text);
    ASSERT_GE(n, 0) << "torn or unreadable preferences.json after a kill:\n" << text.substr(0, 300);
    EXPECT_GE(n, last) << "the file went back to an older generation";
    last = n;

    // The service itself reads it back as that generation.
    rv::PreferencesService reader(nullptr, {dir.path(), store});
    ASSERT_TRUE(reader.ServiceStartup(rv::Context::background()).has_value());
    EXPECT_EQ(reader.GetPreferences().windowWidth, n);
  }
  EXPECT_EQ(killedMidRun, rounds);
  EXPECT_GT(last, 0) << "no save ever completed";
}

}  // namespace
