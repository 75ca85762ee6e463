// Uploading a large video through RunwayService's upload path (POST /uploads,
// then the PUT streamed from disk) against `curl -T` of the same file to the
// same loopback stand-in:
//   A = upload_bench --client (prepareVideo of the file, in its own process)
//   B = curl -sS -T FILE -o /dev/null UPLOAD-ADDRESS
// A and B alternate; each pair gives a time ratio A/B and a peak-RSS ratio
// A/B; the medians are printed. Peak RSS is the child's VmHWM, read from
// /proc while it runs (wait4's figure would start from this process's own
// peak, which a spawned child inherits until it execs). Then A's peak RSS with a file a tenth the size: a flat upload
// keeps the same peak whatever the size.
// Usage: runway_upload_bench [size-MB] [pairs] (defaults 150 and 5).
// A benchmark, not a test: it always exits 0 unless it cannot run at all.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/bench_support.h"
#include "prefs/preferences_service.h"
#include "prefs/secret_store.h"
#include "runway/runway_service.h"
#include "support/runway_fake.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class MemoryStore : public rv::SecretStore {
public:
  rv::Result<void> Delete(const std::string&) override { return {}; }
  rv::Result<bool> Exists(const std::string&) override { return true; }
  rv::Result<std::string> Get(const std::string&) override { return std::string("bench-key"); }
  rv::Result<void> Set(const std::string&, const std::string&) override { return {}; }
};

// The measured side: one upload through the service, in this process alone.
int runClient(const std::string& base, const std::string& file) {
  std::string data = (fs::temp_directory_path() / "rv-upload-bench-prefs").string();
  rv::PreferencesService prefs(nullptr, {data, std::make_shared<MemoryStore>()});
  rv::RunwayService service(&prefs, nullptr, {.apiBase = base});
  auto uri = service.prepareVideo(rv::Context::background(), "bench-key", file);
  if (!uri) {
    std::fprintf(stderr, "upload failed: %s\n", uri.error().message().c_str());
    return 1;
  }
  return uri->starts_with("runway://") ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
};

Run spawnAndMeasure(const std::vector<std::string>& args) {
  auto r = rv::bench::spawnAndMeasure(args[0], {args.begin() + 1, args.end()}, true);
  if (r.status < 0 || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(0);
  }
  return {r.seconds, r.peakKiB};
}

using rv::bench::median;

void makeFile(const std::string& path, size_t mb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
  for (size_t i = 0; i < mb; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--client") return runClient(argv[2], argv[3]);
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mb == 0 || pairs <= 0) return 2;

  fs::path dir = fs::temp_directory_path() / ("rv-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big = (dir / "big.mp4").string(), small = (dir / "small.mp4").string();
  makeFile(big, mb);
  makeFile(small, std::max<size_t>(mb / 10, 10));

  rv::testsupport::RunwayFake fake;
  {
    std::lock_guard lock(fake.m);
    fake.hashUploads = false;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string putAddress = fake.origin() + "/put/curl-upload?sig=abc";

  std::vector<double> timeRatios, rssRatios;
  Run lastA, lastB;
  for (int i = 0; i < pairs; ++i) {
    lastA = spawnAndMeasure({self, "--client", fake.base(), big});
    lastB = spawnAndMeasure({"curl", "-sS", "-T", big, "-o", "/dev/null", putAddress});
    timeRatios.push_back(lastA.seconds / lastB.seconds);
    rssRatios.push_back(static_cast<double>(lastA.peakKiB) / static_cast<double>(lastB.peakKiB));
  }
  Run smallA = spawnAndMeasure({self, "--client", fake.base(), small});
  auto uploads = fake.uploads();
  bool complete = std::all_of(uploads.begin(), uploads.end(), [&](const auto& u) {
    return u.second.bytes == static_cast<int64_t>(fs::file_size(u.first == "curl-upload" ? big : u.first == "upload-" +
                                                                 std::to_string(pairs + 1) ? small : big));
  });

  std::printf("upload of %zu MB, %d alternating pairs (last pair: service %.3f s / %ld KiB, curl -T %.3f s / %ld KiB)\n",
              mb, pairs, lastA.seconds, lastA.peakKiB, lastB.seconds, lastB.peakKiB);
  std::printf("  time ratio service/curl (median):     %.3f  (goal <= 1.1)\n", median(timeRatios));
  std::printf("  peak RSS ratio service/curl (median): %.3f\n", median(rssRatios));
  std::printf("  service peak RSS, %zu MB vs %zu MB file: %ld KiB vs %ld KiB (ratio %.3f; flat = 1)\n", mb,
              std::max<size_t>(mb / 10, 10), lastA.peakKiB, smallA.peakKiB,
              static_cast<double>(lastA.peakKiB) / static_cast<double>(smallA.peakKiB));
  std::printf("  every upload arrived whole: %s\n", complete ? "yes" : "NO");
  fs::remove_all(dir);
  return 0;
}
