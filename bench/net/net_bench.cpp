// A large download through src/net against `curl -o` of the same address:
//   A = net::perform streaming to a file (in a child: net_bench --fetch URL OUT)
//   B = curl -s -o OUT URL
// from a loopback server in this process, for a 50 MB and a 200 MB file. A and
// B alternate; each pair gives a ratio A/B (time), the median is printed, with
// the peak RSS of each child (VmHWM), which should not grow with the size.
// Usage: net_bench [pairs] (default 5). A benchmark, not a test: it always
// exits 0 unless it cannot run at all.

#include <fcntl.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_support.h"
#include "core/files.h"
#include "net/http_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int fetch(const std::string& url, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  rv::net::Request req;
  req.url = url;
  req.maxBodyBytes = size_t{4} << 30;
  req.sink = [fd](std::string_view chunk, const rv::net::Progress&) -> rv::Result<void> {
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) return rv::fail("write failed");
      off += static_cast<size_t>(n);
    }
    return {};
  };
  auto res = rv::net::perform(rv::Context::background(), req);
  ::close(fd);
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().message().c_str());
    return 1;
  }
  return res->status == 200 ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
};

// The child's own peak RSS (VmHWM sampled while it runs): wait4's ru_maxrss
// would carry this program's size over the exec.
Run runChild(std::vector<std::string> args) {
  auto r = rv::bench::spawnAndMeasure(args[0], {args.begin() + 1, args.end()}, true);
  if (r.status < 0 || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(0);
  }
  return {r.seconds, r.peakKiB};
}

using rv::bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3]);
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::system("command -v curl >/dev/null") != 0) {
    std::fprintf(stderr, "curl is needed\n");
    return 0;
  }
  std::string self = fs::canonical("/proc/self/exe").string();

  fs::path dir = fs::temp_directory_path() / ("rv-net-bench-" + rv::randomHex(4));
  fs::create_directories(dir);
  const std::vector<size_t> sizesMB = {50, 200};
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (size_t mb : sizesMB) {
    FILE* f = std::fopen((dir / (std::to_string(mb) + ".bin")).c_str(), "wb");
    for (size_t i = 0; i < mb; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }

  httplib::Server server;
  server.Get(R"(/(\d+)\.bin)", [&](const httplib::Request& req, httplib::Response& res) {
    std::string path = (dir / (req.matches[1].str() + ".bin")).string();
    size_t size = fs::file_size(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto buf = std::make_shared<std::string>(256 << 10, '\0');
    res.set_content_provider(
        size, "application/octet-stream",
        [fd, buf](size_t offset, size_t length, httplib::DataSink& sink) {
          ssize_t n = ::pread(fd, buf->data(), std::min(length, buf->size()), static_cast<off_t>(offset));
          return n > 0 && sink.write(buf->data(), static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  for (size_t mb : sizesMB) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(mb) + ".bin";
    std::string out = (dir / "out.bin").string();
    std::vector<double> ratios;
    long rssNet = 0, rssCurl = 0;
    double bestNet = 1e9, bestCurl = 1e9;
    for (int i = 0; i < pairs; ++i) {
      Run a = runChild({self, "--fetch", url, out});
      Run b = runChild({"curl", "-s", "-o", out, url});
      ratios.push_back(a.seconds / b.seconds);
      rssNet = std::max(rssNet, a.maxRssKiB);
      rssCurl = std::max(rssCurl, b.maxRssKiB);
      bestNet = std::min(bestNet, a.seconds);
      bestCurl = std::min(bestCurl, b.seconds);
    }
    std::printf("%zu MB download: net %.3f s, curl -o %.3f s (best of %d); median time ratio net/curl %.3f; "
                "peak RSS net %ld KiB, curl %ld KiB\n",
                mb, bestNet, bestCurl, pairs, median(ratios), rssNet, rssCurl);
  }
  server.stop();
  serving.join();
  fs::remove_all(dir);
  return 0;
}
