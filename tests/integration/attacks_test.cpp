// Hostile requests against the real program: each case reproduces a fault an
// adversarial run found (memory read past an asset, stack exhaustion, bodies
// past the limit, held connections, a symlink race, forged log lines, memory
// kept after large calls, replies sent before the session check, slots taken
// by connections that never finish their headers, other users' connections).

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "reelvane_process.h"
#include "support/fixtures.h"

using rvtest::ReelvaneProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection or `limit` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends one raw request on a fresh connection and returns the raw answer.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds limit = 5000ms) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = readUntilClosed(fd, limit);
  ::close(fd);
  return out;
}

int statusOf(const std::string& raw) {
  if (!raw.starts_with("HTTP/1.")) return 0;
  return std::atoi(raw.c_str() + 9);
}

std::string bodyOf(const std::string& raw) {
  auto pos = raw.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : raw.substr(pos + 4);
}

httplib::Result call(httplib::Client& cli, const ReelvaneProcess& app, const std::string& body) {
  return cli.Post("/_bridge/call", {{"Cookie", app.cookie()}, {"X-Reelvane-Bridge", "1"}}, body, "application/json");
}

rv::Json callJson(httplib::Client& cli, const ReelvaneProcess& app, const std::string& service,
                  const std::string& method, const rv::Json& args) {
  auto r = call(cli, app, rv::dumpJson({{"service", service}, {"method", method}, {"args", args}}));
  if (!r) return {{"transport", "failed"}};
  auto j = rv::Json::parse(r->body, nullptr, false);
  return j.is_discarded() ? rv::Json{{"raw", r->body}, {"status", r->status}} : j;
}

}  // namespace

namespace rvtest {
inline void writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}
}  // namespace rvtest

namespace {

// The server's resident memory in KiB (VmRSS or VmHWM).
long memoryKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The most a loopback connection can hold in the kernel's buffers: the
// receiver's largest autotuned buffer and the sender's (the last number of
// tcp_rmem / tcp_wmem).
size_t loopbackBufferBytes() {
  auto largest = [](const char* file) -> size_t {
    std::ifstream in(file);
    size_t low = 0, initial = 0, most = 0;
    in >> low >> initial >> most;
    return in ? most : size_t{32} << 20;
  };
  return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem");
}

bool stillServes(const ReelvaneProcess& app) {
  httplib::Client cli("127.0.0.1", app.port);
  cli.set_read_timeout(5, 0);
  auto r = call(cli, app, R"({"service":"DemoService","method":"GetState","args":[]})");
  return r && r->status == 200 && r->body == R"({"result":{"active":false}})";
}

}  // namespace

// Assets are answered whole, never with bytes from outside the asset, and a
// client that goes away leaves no worker busy.
TEST(Attacks, AssetRangesNeverReadOutsideTheAsset) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);
  auto whole = cli.Get("/", {{"Cookie", app.cookie()}});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const std::string index = whole->body;
  for (const std::string range : {"bytes=" + std::to_string(index.size() + 1) + "-200000000", std::string("bytes=0-100000"),
                                  std::string("bytes=-200000000"), std::string("bytes=0-0,5-2"), std::string("bytes=x")}) {
    auto r = cli.Get("/", {{"Cookie", app.cookie()}, {"Range", range}});
    ASSERT_TRUE(r) << range;
    EXPECT_EQ(r->status, 200) << range;
    EXPECT_EQ(r->body, index) << range;
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(index.size())) << range;
  }
  // Clients that ask for a large range and leave at once.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(app.port);
    std::string req = "GET / HTTP/1.1\r\nHost: " + app.host() + "\r\nCookie: " + app.cookie() +
                      "\r\nRange: bytes=0-100000\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  auto stat = [&] {
    std::ifstream in("/proc/" + std::to_string(app.pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(s.substr(s.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stol(f);
    return ticks;
  };
  long before = stat();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(stat() - before, sysconf(_SC_CLK_TCK) / 4) << "a worker keeps spinning after its client left";
}

// Deep nesting is refused when the body is parsed, before any copy.
TEST(Attacks, DeeplyNestedArgumentsAreRefused) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);
  for (size_t depth : {65u, 1000u, 80000u}) {
    std::string args = std::string(depth, '[') + std::string(depth, ']');
    auto r = call(cli, app, R"({"service":"DemoService","method":"GetState","args":)" + args + "}");
    ASSERT_TRUE(r) << depth;
    EXPECT_EQ(r->status, 400) << depth;
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    r = call(cli, app, R"({"service":"DemoService","method":"GetState","args":[)" + objects + "]}");
    ASSERT_TRUE(r) << depth;
    EXPECT_EQ(r->status, 400) << depth;
  }
  // Brackets inside strings are text, and moderate nesting still reaches the method.
  auto text = call(cli, app, R"({"service":"VideoService","method":"GetMediaURL","args":[")" +
                                 std::string(100, '[') + R"("]})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200);
  auto moderate = call(cli, app, R"({"service":"DemoService","method":"GetState","args":)" + std::string(10, '[') +
                                     std::string(10, ']') + "}");
  ASSERT_TRUE(moderate);
  EXPECT_EQ(moderate->status, 400);
  EXPECT_NE(moderate->body.find("DemoService.GetState expects 0 arguments"), std::string::npos) << moderate->body;
  EXPECT_TRUE(stillServes(app));
}

// A folder on PATH whose name is not UTF-8: detection reports it with the
// invalid bytes replaced and the process lives on, also through Redetect.
TEST(Attacks, FileNamesThatAreNotUtf8KeepTheProcessAlive) {
  fs::path bin = fs::temp_directory_path() / ("rv-bin-" + std::to_string(::getpid()) + "-\xff\xfe");
  fs::create_directories(bin);
  for (const char* tool : {"ffmpeg", "ffprobe"})
    rvtest::writeScript(bin / tool, std::string("#!/bin/sh\nexec /usr/bin/") + tool + " \"$@\"\n");
  const char* path = std::getenv("PATH");
  ReelvaneProcess app({"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin")});
  httplib::Client cli("127.0.0.1", app.port);
  cli.set_read_timeout(30, 0);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) EXPECT_EQ(call(cli, app, R"({"service":"FFmpegService","method":"Redetect","args":[]})")->status, 200);
    rv::Json status = callJson(cli, app, "FFmpegService", "GetStatus", rv::Json::array());
    for (int i = 0; i < 100 && status["result"]["state"] == "detecting"; ++i) {
      std::this_thread::sleep_for(100ms);
      status = callJson(cli, app, "FFmpegService", "GetStatus", rv::Json::array());
    }
    ASSERT_TRUE(status.contains("result")) << status.dump();
    EXPECT_NE(status.dump().find("\xEF\xBF\xBD"), std::string::npos) << status.dump();
  }
  EXPECT_TRUE(stillServes(app));
  fs::remove_all(bin);
}

// Idle and slow-header connections do not keep other clients out, and headers
// cannot grow without bound.
TEST(Attacks, HeldConnectionsDoNotBlockOtherClients) {
  ReelvaneProcess app;
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTo(app.port);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) {
      std::string start = "GET / HTTP/1.1\r\nHost: " + app.host() + "\r\nX-Slow: ";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    }
    held.push_back(fd);
  }
  // The held connections would keep a blocked server for its 30 s idle
  // limit; the call's own 5 s limit tells a served call from a blocked one.
  EXPECT_TRUE(stillServes(app));

  long before = memoryKiB(app.pid, "VmRSS");
  std::string huge = "GET / HTTP/1.1\r\nHost: " + app.host() + "\r\nCookie: " + app.cookie() + "\r\n";
  for (int i = 0; i < 100000; ++i) huge += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
  huge += "\r\n";
  std::string answer = rawExchange(app.port, huge);
  EXPECT_TRUE(answer.empty() || statusOf(answer) == 431 || statusOf(answer) == 413) << answer.substr(0, 200);
  EXPECT_LT(memoryKiB(app.pid, "VmRSS") - before, 20 * 1024);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(stillServes(app));
}

// The body limit holds however the body is sent, and compressed bodies are refused.
TEST(Attacks, BodiesPastTheLimitAreNeverRead) {
  ReelvaneProcess app;
  const std::string head = "POST /_bridge/call HTTP/1.1\r\nHost: " + app.host() + "\r\nCookie: " + app.cookie() +
                           "\r\nX-Reelvane-Bridge: 1\r\nContent-Type: application/json\r\n";
  // A declared length past the limit: refused before a byte of the body is read.
  std::string declared = rawExchange(app.port, head + "Content-Length: 600000000\r\n\r\n");
  EXPECT_EQ(statusOf(declared), 413) << declared;
  std::string gzip = rawExchange(app.port, head + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(statusOf(gzip), 415) << gzip;

  // A chunked call within the limit is joined and answered.
  const std::string call = R"({"service":"DemoService","method":"GetState","args":[]})";
  std::string chunked = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t pos = 0; pos < call.size(); pos += 7) {
    std::string part = call.substr(pos, 7);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  std::string joined = rawExchange(app.port, chunked);
  EXPECT_EQ(statusOf(joined), 200) << joined;
  EXPECT_EQ(bodyOf(joined).find(R"({"result":{"active":false}})") != std::string::npos, true) << joined;

  // 600 MB chunked: the server stops reading at the limit and closes.
  [[maybe_unused]] long hwmBefore = memoryKiB(app.pid, "VmHWM");
  int fd = connectTo(app.port);
  ASSERT_GE(fd, 0);
  std::string start = head + "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_GT(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), 0);
  const std::string piece(1 << 20, ' ');
  const std::string chunk = "100000\r\n" + piece + "\r\n";
  size_t sent = 0;
  bool refused = false;
  for (int i = 0; i < 600 && !refused; ++i) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        refused = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    sent += piece.size();
  }
  ::close(fd);
  EXPECT_TRUE(refused) << "the server read " << sent << " bytes of a chunked body";
  // What was sent past the limit is what the kernel buffered before the
  // server closed, and a piece or two in flight.
  EXPECT_LE(sent, (size_t{512} << 20) + loopbackBufferBytes() + 4 * piece.size());
  // Pieces, not one growing buffer: about the limit, not twice it. Under the
  // thread sanitizer every byte the program touches has shadow bytes that
  // count as resident too, so only the refusal is checked there.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(memoryKiB(app.pid, "VmHWM") - hwmBefore, 700L * 1024);
#endif
  EXPECT_TRUE(stillServes(app));
}

// Large arguments do not leave their memory resident.
TEST(Attacks, MemoryIsReturnedAfterLargeCalls) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in quarantine on purpose;
  // what is measured here is the C library's allocator.
  GTEST_SKIP() << "the address sanitizer replaces the allocator under test";
#elif defined(__SANITIZE_THREAD__)
  // So does the thread sanitizer, and its shadow memory counts as resident.
  GTEST_SKIP() << "the thread sanitizer replaces the allocator under test";
#endif
  ReelvaneProcess app;
  const std::string body =
      R"({"service":"VideoService","method":"GetMediaURL","args":[")" + std::string(10 << 20, 'a') + R"("]})";
  std::vector<std::thread> clients;
  for (int t = 0; t < 10; ++t) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", app.port);
      cli.set_read_timeout(30, 0);
      for (int i = 0; i < 10; ++i) call(cli, app, body);
    });
  }
  for (auto& c : clients) c.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(memoryKiB(app.pid, "VmRSS"), 400L * 1024);
  EXPECT_TRUE(stillServes(app));
}

// The session check comes first: nothing is answered, continued or ranged for
// a request without the cookie, and every reply carries the security headers.
TEST(Attacks, RepliesBeforeTheSessionCheck) {
  ReelvaneProcess app;
  const std::string host = "Host: " + app.host() + "\r\n";
  std::string ranged = rawExchange(app.port, "GET / HTTP/1.1\r\n" + host + "Range: bytes=x-y\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(ranged), 403) << ranged;
  EXPECT_EQ(bodyOf(ranged), "forbidden");
  ranged = rawExchange(app.port, "GET / HTTP/1.1\r\n" + host + "Range: bytes=2-4\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(ranged), 403) << ranged;
  EXPECT_EQ(bodyOf(ranged), "forbidden");
  EXPECT_NE(ranged.find("X-Content-Type-Options: nosniff"), std::string::npos) << ranged;
  EXPECT_NE(ranged.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << ranged;

  std::string expect = rawExchange(
      app.port, "POST /_bridge/call HTTP/1.1\r\n" + host +
                    "X-Reelvane-Bridge: 1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                    "Expect: 100-continue\r\nConnection: close\r\n\r\n",
      1000ms);
  EXPECT_EQ(statusOf(expect), 403) << expect;
  EXPECT_EQ(expect.find("100 Continue"), std::string::npos) << expect;

  // With the cookie the client is told to continue.
  int fd = connectTo(app.port);
  std::string req = "POST /_bridge/call HTTP/1.1\r\n" + host + "Cookie: " + app.cookie() +
                    "\r\nX-Reelvane-Bridge: 1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(std::string(R"({"service":"DemoService","method":"GetState","args":[]})").size()) +
                    "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string cont = readUntilClosed(fd, 1000ms);
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue")) << cont;
  std::string body = R"({"service":"DemoService","method":"GetState","args":[]})";
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  std::string answer = readUntilClosed(fd);
  ::close(fd);
  EXPECT_NE(answer.find(R"({"result":{"active":false}})"), std::string::npos) << answer;

  // Integers that do not fit the parameter are refused, naming the argument.
  httplib::Client cli("127.0.0.1", app.port);
  for (const char* n : {"4294967306", "-4294967306", "1e300", "2147483648"}) {
    auto r = call(cli, app,
                  std::string(R"({"service":"VideoService","method":"GenerateWaveformData","args":["/nonexistent.wav",)") +
                      n + "]}");
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->status, 400) << n;
    EXPECT_NE(r->body.find("VideoService.GenerateWaveformData: argument 2 must be an integer from -2147483648 to "
                           "2147483647"),
              std::string::npos)
        << r->body;
  }
}

// A newline in a logged value cannot forge a log line.
TEST(Attacks, LoggedValuesCannotForgeLines) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);
  cli.set_read_timeout(60, 0);
  rv::Json status = callJson(cli, app, "FFmpegService", "GetStatus", rv::Json::array());
  for (int i = 0; i < 100 && status["result"]["state"] == "detecting"; ++i) {
    std::this_thread::sleep_for(100ms);
    status = callJson(cli, app, "FFmpegService", "GetStatus", rv::Json::array());
  }
  fs::path media = app.home / "media";
  fs::create_directories(media);
  auto made = rv::execCommand("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64",
                                                  "-frames:v", "1", (media / "image.png").string()})
                  .run();
  ASSERT_TRUE(made && made->exitCode == 0);
  // File names may hold newlines; the slashes of the forged date make folders.
  const std::string forged = "2026/01/01 00:00:00 [App] forged entry";
  const fs::path audio = media / ("a\n" + forged) / "a.wav";
  fs::create_directories(audio.parent_path());
  auto tone = rv::execCommand("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5",
                                                  audio.string()})
                  .run();
  ASSERT_TRUE(tone && tone->exitCode == 0);
  rv::Json opts = {{"imagePath", (media / "image.png").string()},
                   {"audioPath", audio.string()},
                   {"outputPath", (media / "out.mp4").string()},
                   {"quality", "fast"}};
  rv::Json made2 = callJson(cli, app, "VideoService", "MakeVideoFromImage", rv::Json::array({opts}));
  std::ifstream in(app.dataDir() / "reelvane.log");
  std::string line;
  bool sawEscaped = false;
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    if (line.find("\\n" + forged) != std::string::npos) sawEscaped = true;
  }
  EXPECT_TRUE(sawEscaped) << made2.dump();
}

// A folder inside the allowed one is swapped, atomically and over and over,
// with a link to a folder outside: the media route never serves what the link
// leads to.
TEST(Attacks, MediaRouteSymlinkRaceNeverLeaks) {
  ReelvaneProcess app;
  const std::string canary = "RACE-CANARY-" + rv::randomHex(16);
  fs::path allowed = app.home / "allowed", outside = app.home / "outside";
  fs::create_directories(allowed / "sub");
  fs::create_directories(outside / "sub");
  std::ofstream(allowed / "sub" / "clip.mp4") << "allowed clip";
  std::ofstream(outside / "sub" / "clip.mp4") << canary;
  std::ofstream(allowed / "top.mp4") << "top";
  fs::create_directory_symlink(outside / "sub", allowed / "swap");

  httplib::Client cli("127.0.0.1", app.port);
  cli.set_read_timeout(10, 0);
  // Allows the folder `allowed` (the parent of the file asked for).
  ASSERT_TRUE(callJson(cli, app, "VideoService", "GetMediaURL", {(allowed / "top.mp4").string()}).contains("result"));

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (allowed / "sub").string(), b = (allowed / "swap").string();
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  const std::string url = "/_media/?path=" + (allowed / "sub" / "clip.mp4").string();
  int leaked = 0, served = 0, refused = 0;
  for (int i = 0; i < 10000; ++i) {
    auto r = cli.Get(url, {{"Cookie", app.cookie()}});
    if (!r) continue;
    if (r->body.find(canary) != std::string::npos) ++leaked;
    if (r->status == 200) ++served;
    else ++refused;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Both sides of the race were seen: the check is exercised, not skipped.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
}

// The Origin must be the page's own origin exactly, and there must be at most
// one: a longer origin that starts with it, or a foreign one sent after a
// good one, is refused.
TEST(Attacks, OriginsThatOnlyStartLikeThePagesOwnAreRefused) {
  ReelvaneProcess app;
  const std::string port = std::to_string(app.port);
  const std::string own = "http://127.0.0.1:" + port;
  auto get = [&](const std::string& originLines) {
    return statusOf(rawExchange(app.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nCookie: " + app.cookie() +
                                              "\r\n" + originLines + "Connection: close\r\n\r\n"));
  };
  struct Case {
    const char* what;
    std::string lines;
    int status;
  } cases[] = {
      {"own origin", "Origin: " + own + "\r\n", 200},
      {"localhost origin", "Origin: http://localhost:" + port + "\r\n", 200},
      {"no origin", "", 200},
      {"longer port", "Origin: " + own + "0\r\n", 403},
      {"own origin as a prefix of a foreign host", "Origin: " + own + ".evil.example\r\n", 403},
      {"trailing slash", "Origin: " + own + "/\r\n", 403},
      {"a shorter port", "Origin: " + own.substr(0, own.size() - 1) + "\r\n", 403},
      {"good then foreign", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
      {"foreign then good", "Origin: http://evil.example\r\nOrigin: " + own + "\r\n", 403},
      {"good twice", "Origin: " + own + "\r\nOrigin: " + own + "\r\n", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.lines), c.status) << c.what;
  // Two Host headers are refused in either order.
  for (const auto& hosts : {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n",
                            "Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n"})
    EXPECT_EQ(statusOf(rawExchange(app.port, "GET / HTTP/1.1\r\n" + hosts + "Cookie: " + app.cookie() +
                                                "\r\nConnection: close\r\n\r\n")),
              403)
        << hosts;
}

// The token is exchanged for the cookie by a GET only: a form posted to the
// token address gets no cookie.
TEST(Attacks, TheTokenExchangeIsAGetOnly) {
  ReelvaneProcess app;
  const std::string host = "Host: " + app.host() + "\r\n";
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    std::string answer = rawExchange(app.port, method + " /?token=" + app.token + " HTTP/1.1\r\n" + host +
                                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 403) << method << answer;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << method;
  }
  std::string good = rawExchange(app.port, "GET /?token=" + app.token + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(statusOf(good), 303) << good;
}

namespace {

// Raises this process's descriptor limit to at least `wanted` (up to the hard limit).
void raiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::max(rl.rlim_cur, std::min(wanted, rl.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

// More connections than the server has slots, each trickling a request's
// first bytes, leave the page's own requests served.
TEST(Attacks, ConnectionsWithoutTheCookieCannotTakeEverySlot) {
  raiseOwnDescriptorLimit(8192);
  ReelvaneProcess app;
  std::vector<int> held;
  const std::string start = "GET / HTTP/1.1\r\nHo";
  for (int i = 0; i < 2100; ++i) {
    int fd = connectTo(app.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  EXPECT_TRUE(stillServes(app));
  // And once more, after the crowd has been let in.
  EXPECT_TRUE(stillServes(app));
  for (int fd : held) ::close(fd);
}

// Headers that trickle in, a byte at a time well within the idle limit, are
// cut off at the header deadline.
TEST(Attacks, TrickledHeadersMeetADeadline) {
  ReelvaneProcess app;
  int fd = connectTo(app.port);
  ASSERT_GE(fd, 0);
  const std::string start = "GET / HTTP/1.1\r\nHost: " + app.host() + "\r\nX-Slow: ";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - t0 < 25s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      char c;
      closed = ::recv(fd, &c, 1, 0) <= 0;
    } else {
      closed = ::send(fd, "a", 1, MSG_NOSIGNAL) < 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "a connection trickling its headers is still open after 25 s";
  EXPECT_TRUE(stillServes(app));
}

// Another local user's connections are refused, with the cookie or without.
TEST(Attacks, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  ReelvaneProcess app;
  const std::string request = "POST /_bridge/call HTTP/1.1\r\nHost: " + app.host() + "\r\nCookie: " + app.cookie() +
                              "\r\nX-Reelvane-Bridge: 1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: 55\r\n\r\n" +
                              R"({"service":"DemoService","method":"GetState","args":[]})";
  ASSERT_NE(bodyOf(rawExchange(app.port, request)).find(R"("active":false)"), std::string::npos);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string answer = rawExchange(app.port, request);
    ::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answer, "") << "another user was answered";
  EXPECT_TRUE(stillServes(app));
}

namespace {

// The program with an FFmpeg on its PATH that never answers its detection
// (it sleeps, silent, under a name of its own).
struct HangingFFmpeg {
  rv::testsupport::TempDir bin;
  const std::string marker = "reelvane-hanging-ffmpeg-" + rv::randomHex(6);
  HangingFFmpeg() {
    for (const char* name : {"ffmpeg", "ffprobe"})
      rvtest::writeScript(bin.path() / name, "#!/bin/bash\nexec -a " + marker + " sleep 300\n");
  }
  std::string pathEntry() const {
    const char* path = std::getenv("PATH");
    return "PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // Pids of the hanging FFmpeg that still run (zombies aside).
  std::vector<int> running() const {
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      int pid = std::atoi(it->path().filename().c_str());
      // A process may end while it is looked at: its files then read as empty.
      if (pid <= 0 || !rv::readFile((it->path() / "cmdline").string()).value_or("").starts_with(marker)) continue;
      if (rv::readFile((it->path() / "stat").string()).value_or(") Z ").find(") Z ") == std::string::npos)
        pids.push_back(pid);
    }
    return pids;
  }
  // Waits (bounded) until running() is non-empty (started) or empty (gone).
  bool waitFor(bool started, std::chrono::seconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (running().empty() == started && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return running().empty() != started;
  }
  ~HangingFFmpeg() {
    for (int pid : running()) ::kill(pid, SIGKILL);
  }
};

}  // namespace

// A program killed outright (SIGKILL: none of its code runs any more) takes
// its children along, even one that never writes to its pipes.
TEST(Attacks, AKilledProgramTakesItsChildrenAlong) {
  HangingFFmpeg ffmpeg;
  ReelvaneProcess app({ffmpeg.pathEntry()});
  ASSERT_TRUE(ffmpeg.waitFor(true, 30s)) << "the detection never ran the hanging FFmpeg";
  ::kill(app.pid, SIGKILL);
  EXPECT_EQ(app.stop(), -SIGKILL);
  EXPECT_TRUE(ffmpeg.waitFor(false, 10s)) << "the hanging FFmpeg outlived the killed program";
}

// A stop signal ends the program within a few seconds whatever runs, and
// the hanging FFmpeg goes with it.
TEST(Attacks, AStopSignalEndsTheProgramWithinSecondsWhateverRuns) {
  HangingFFmpeg ffmpeg;
  ReelvaneProcess app({ffmpeg.pathEntry()});
  ASSERT_TRUE(ffmpeg.waitFor(true, 30s)) << "the detection never ran the hanging FFmpeg";
  auto t0 = std::chrono::steady_clock::now();
  int status = app.stop(std::chrono::seconds(20));
  EXPECT_NE(status, -SIGKILL) << "SIGTERM did not end the program: it needed SIGKILL";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(ffmpeg.waitFor(false, 10s)) << "the hanging FFmpeg outlived the program";
}
