// "Update Now" to the new version answering its first bridge call, for a
// portable installation whose update is a 100 MB archive on a loopback
// HTTPS feed: the update testbed of version N (headless) is asked to
// DownloadAndApply; its helper replaces the installation and starts N+1
// (the GTK window under Xvfb), whose front end's first bridge call ends the
// measurement. The parts come from what the bench sees (the verified
// package appearing, N+1's log) and from the helper's log (microsecond
// stamps): download, hand-over, verify (digest, archive check and
// extraction), the parent's exit, replace (with the receipt check), start.
//
// Floor, in the same run and alternating with the update: the same work by
// bare tools -- curl of the same address, sha256sum, tar -xzf -- plus a
// direct start of N+1 to its first bridge call.
//
//   update_handover_bench [MB] [pairs]      (re-runs itself under xvfb-run without a display)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "common/bench_support.h"
#include "core/process.h"
#include "integration/reelvane_process.h"
#include "support/update_feed.h"
#include "update/receipt.h"

using namespace rv;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kN = "1.2.3";
constexpr const char* kNext = "1.2.4";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A tree of the testbed at version with `payload` as a data file, and its receipt.
std::string makeTree(const std::string& testbed, const fs::path& parent, const std::string& version,
                     const fs::path& payload) {
  fs::path top = parent / ("reelvane-" + version + "-linux-amd64");
  fs::create_directories(top / "data");
  fs::copy_file(testbed, top / "reelvane");
  fs::permissions(top / "reelvane", fs::perms(0755));
  std::ofstream(top / "testbed-version") << version << "\n";
  fs::copy_file(payload, top / "data" / "payload.bin");
  auto receipt = update::buildInstallReceipt(top.string(), version);
  if (!receipt) std::abort();
  std::ofstream(top / std::string(update::kReceiptFileName)) << *receipt;
  return top.string();
}

// "2026/12/30 10:48:25.408568 message" lines of the helper's log, as time points.
std::optional<Clock::time_point> stampOf(const std::string& log, const std::string& needle) {
  size_t at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(log.c_str() + start, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

template <class F>
bool waitUntil(F&& done, std::chrono::seconds bound, std::chrono::milliseconds every = 2ms) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return false;
}

// N+1's first answered bridge call: its log's runtime-ready line after its start banner.
bool nextAnswered(const fs::path& log) {
  std::string text = readAll(log);
  size_t started = text.find(std::string("--- Reelvane ") + kNext + " starting");
  return started != std::string::npos && text.find("[App] Window runtime ready", started) != std::string::npos;
}

struct Parts {
  double download = 0, handover = 0, verify = 0, parentExit = 0, replace = 0, start = 0, total = 0;
};

struct Fixture {
  std::string testbed;
  fs::path root;
  fs::path payload;
  std::string archive;
  testsupport::UpdateFeedServer feed;
  std::string feedArchiveURL;
};

std::vector<std::string> baseEnv(const Fixture& f, const fs::path& runtime) {
  return {std::string("REELVANE_TESTBED_VERSION=") + kN, "REELVANE_TESTBED_FEED_URL=" + f.feed.base(),
          "REELVANE_TESTBED_PUBLIC_KEY=" + testsupport::updateKeys().second,
          "CURL_CA_BUNDLE=" + testsupport::updateCertificate().cert, "XDG_RUNTIME_DIR=" + runtime.string(),
          "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
}

// One update; nullopt when it did not finish.
std::optional<Parts> updateOnce(Fixture& f, int round) {
  fs::path dir = f.root / ("update-" + std::to_string(round));
  fs::create_directories(dir / "runtime");
  std::string install = makeTree(f.testbed, dir / "Apps", kN, f.payload);
  ::setenv("REELVANE_BINARY", (install + "/reelvane").c_str(), 1);
  rvtest::ReelvaneProcess app(baseEnv(f, dir / "runtime"));
  httplib::Client cli("127.0.0.1", app.port);
  cli.set_read_timeout(600, 0);
  httplib::Headers h = {{"Cookie", app.cookie()}, {"X-Reelvane-Bridge", "1"}};
  cli.Post("/_bridge/ready", h, R"({"window":"main"})", "application/json");
  auto call = [&](const std::string& method) {
    Json body = {{"service", "UpdaterService"}, {"method", method}, {"args", Json::array()}};
    return cli.Post("/_bridge/call", h, body.dump(), "application/json");
  };
  auto checked = call("CheckForUpdate");
  if (!checked || checked->body.find(kNext) == std::string::npos) {
    std::fprintf(stderr, "check failed: %s\n", checked ? checked->body.c_str() : "no answer");
    return std::nullopt;
  }
  fs::path updates = app.home / ".local/share/Tallowmere/updates";
  fs::path log = app.dataDir() / "reelvane.log";
  std::string packageName = fs::path(f.archive).filename().string();

  Clock::time_point t0 = Clock::now();
  std::thread apply([&] { (void)call("DownloadAndApply"); });
  fs::path work;
  Clock::time_point downloaded;
  bool ok = waitUntil([&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(updates, ec))
      if (fs::exists(e.path() / packageName)) return work = e.path(), true;
    return false;
  }, 600s);
  downloaded = Clock::now();
  ok = ok && waitUntil([&] { return nextAnswered(log); }, 600s, 1ms);
  Clock::time_point answered = Clock::now();
  apply.join();
  std::string helperLog = readAll(work / "update.log");
  std::smatch m;
  if (std::regex_search(helperLog, m, std::regex(R"(new pid=(\d+))"))) {
    pid_t next = std::stoi(m[1]);
    ::kill(next, SIGTERM);
    waitUntil([&] { return ::kill(next, 0) != 0; }, 10s, 10ms);
    ::kill(next, SIGKILL);
  }
  ::waitpid(app.pid, nullptr, 0);
  app.pid = 0;
  if (!ok) {
    std::fprintf(stderr, "the update did not finish:\n%s\n", helperLog.c_str());
    return std::nullopt;
  }
  auto at = [&](const std::string& needle) { return stampOf(helperLog, needle).value_or(Clock::time_point{}); };
  Parts p;
  p.download = seconds(downloaded - t0);
  p.handover = seconds(at("---- helper start") - downloaded);
  p.verify = seconds(at("verified payload=") - at("step download and verify"));
  p.parentExit = seconds(at("to exit (timeout=2m0s): done in") - at("step wait for parent"));
  p.replace = seconds(at("complete installed runtime receipt verified") - at("step install portable: begin"));
  p.start = seconds(answered - at("step restart"));
  p.total = seconds(answered - t0);
  return p;
}

// The same work by bare tools, and N+1 started directly.
std::optional<double> floorOnce(Fixture& f, int round) {
  fs::path dir = f.root / ("floor-" + std::to_string(round));
  fs::create_directories(dir / "x");
  fs::create_directories(dir / "runtime");
  std::string next = makeTree(f.testbed, dir / "Apps", kNext, f.payload);
  auto t0 = Clock::now();
  std::string file = (dir / "pkg.tar.gz").string();
  if (!sh("curl -s --cacert '" + testsupport::updateCertificate().cert + "' -o '" + file + "' '" + f.feedArchiveURL +
          "' && sha256sum '" + file + "' >/dev/null && tar -xzf '" + file + "' -C '" + (dir / "x").string() + "'"))
    return std::nullopt;
  // N+1 as the helper starts it: no arguments, its own folder, the GTK window.
  fs::path home = dir / "home";
  fs::create_directories(home);
  std::vector<std::string> env = rv::currentEnvironment();
  for (auto& e : baseEnv(f, dir / "runtime")) env.push_back(e);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  auto pid = rv::spawnDetached({.program = next + "/reelvane", .args = {}, .workingDir = next, .env = env});
  if (!pid) return std::nullopt;
  bool ok = waitUntil([&] { return nextAnswered(home / ".config/reelvane/reelvane.log"); }, 120s, 1ms);
  double t = seconds(Clock::now() - t0);
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
  if (!ok) return std::nullopt;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  int mb = argc > 1 ? std::atoi(argv[1]) : 100;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
  fs::path self = fs::canonical("/proc/self/exe");
  Fixture f;
  f.testbed = (self.parent_path().parent_path().parent_path() / "reelvane-update-testbed").string();
  if (!fs::exists(f.testbed)) {
    std::fprintf(stderr, "no %s (build it with the tests)\n", f.testbed.c_str());
    return 1;
  }
  char tmpl[] = "/var/tmp/rv-handover-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  f.root = tmpl;
  // Incompressible bytes, as many as make the archive `mb` MB with the program in it.
  f.payload = f.root / "payload.bin";
  auto writePayload = [&](int64_t bytes) {
    std::ofstream out(f.payload, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 14);
    for (int64_t done = 0; done < bytes;) {
      for (auto& v : block) v = rng();
      auto n = std::min<int64_t>(bytes - done, static_cast<int64_t>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  };
  f.archive = (f.root / ("reelvane-" + std::string(kNext) + "-linux-amd64.tar.gz")).string();
  auto pack = [&] {
    fs::remove_all(f.root / "stage");
    std::string stage = makeTree(f.testbed, f.root / "stage", kNext, f.payload);
    return sh("tar --format=gnu --owner=0 --group=0 --numeric-owner -C '" + (f.root / "stage").string() + "' -cf - '" +
              fs::path(stage).filename().string() + "' | gzip -1 > '" + f.archive + "'");
  };
  writePayload(1);
  if (!pack()) return 1;
  int64_t program = static_cast<int64_t>(fs::file_size(f.archive));
  writePayload(std::max<int64_t>(1, int64_t{mb} * 1'000'000 - program));
  if (!pack()) return 1;
  auto archive = readAll(f.archive);
  f.feed.publish(kNext, "portable", fs::path(f.archive).filename().string(), archive);
  f.feedArchiveURL = f.feed.origin() + "/pkg/" + fs::path(f.archive).filename().string();
  std::printf("package: %.1f MB portable archive (the program, %.1f MB compressed, and incompressible data)\n",
              static_cast<double>(archive.size()) / 1e6, static_cast<double>(program) / 1e6);

  std::vector<double> ratios, totals;
  std::map<std::string, std::vector<double>> parts;
  for (int i = 0; i < pairs; ++i) {
    auto u = updateOnce(f, i);
    auto fl = floorOnce(f, i);
    if (!u || !fl) {
      std::fprintf(stderr, "round %d failed\n", i);
      continue;
    }
    ratios.push_back(u->total / *fl);
    totals.push_back(u->total);
    parts["download"].push_back(u->download);
    parts["hand-over (copy the program, start the helper)"].push_back(u->handover);
    parts["verify (digest, archive check, extraction)"].push_back(u->verify);
    parts["parent exit"].push_back(u->parentExit);
    parts["replace (with the receipt check)"].push_back(u->replace);
    parts["start (to the first bridge call)"].push_back(u->start);
    parts["floor: curl + sha256sum + tar -x + direct start"].push_back(*fl);
    std::printf("round %d: update %.3f s, floor %.3f s\n", i, u->total, *fl);
  }
  fs::remove_all(f.root);
  if (ratios.empty()) return 1;
  std::printf("Update Now -> N+1 answers its first bridge call: %.3f s (median of %zu), ratio to the floor %.2f\n",
              bench::median(totals), totals.size(), bench::median(ratios));
  for (auto& [name, v] : parts) std::printf("  %-50s %.3f s\n", name.c_str(), bench::median(v));
  return 0;
}
