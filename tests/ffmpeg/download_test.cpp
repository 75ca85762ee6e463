/*
 * Downloads ffmpeg, ffprobe and the licence from a local server and checks what ends up in the bin
 * folder, what progress is reported and which error texts failures give. The fixture serves three
 * good files and builds a configuration whose digests come from the same bodies, so a test needs
 * to change just the one thing it is about. The server's threads and the test share the file table
 * and the request log under a mutex. The last test leaves the fixture and repeats the download
 * over TLS with a server and certificate of its own.
 */
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hash.h"
#include "ffmpeg/ffmpeg_service.h"
#include "test_support.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using rv::testing::EventRecorder;
using rv::testing::readAll;
using rv::testing::TempDir;
using rv::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Stands in for the release folder of a static FFmpeg build on 127.0.0.1.
class ReleaseServer {
public:
  // A test lists only what it needs, as in {"", 404}; the rest keeps its default. Body and chunked
  // are not used when the status is not 200.
  struct Artefact {
    std::string body;
    int status = 200;
    bool chunked = false;  // no Content-Length
  };

  ReleaseServer() {
    m_server.Get(R"(/releases/download/b6\.1\.1/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Artefact a;
      {
        // The entry is copied under the lock and the answer is built from the copy, so put() never
        // waits for a transfer. Only known names are noted: a request for a name not in the table
        // gets its 404 and leaves no trace in requests().
        std::lock_guard lock(m_mu);
        auto it = m_files.find(req.matches[1].str());
        if (it == m_files.end()) {
          res.status = 404;
          res.set_content("404 page not found", "text/plain");
          return;
        }
        a = it->second;
        m_requests.push_back(it->first);
      }
      res.status = a.status;
      if (a.status != 200) {
        res.set_content("no such release file", "text/plain");
      } else if (a.chunked) {
        // The provider is called after this handler has returned, when a is gone. The shared copy
        // held by the lambda keeps the bytes alive until the last piece is sent.
        auto body = std::make_shared<std::string>(a.body);
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](size_t offset, httplib::DataSink& sink) {
                                           if (offset >= body->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           // Sends at most 20000 bytes a call. kFFmpegBody has 47
                                           // bytes of script and 200000 others, so it leaves in
                                           // ten full pieces and one of 47, and the call at offset
                                           // 200047 ends the body.
                                           size_t n = std::min<size_t>(20000, body->size() - offset);
                                           return sink.write(body->data() + offset, n);
                                         });
      } else {
        res.set_content(a.body, "application/octet-stream");
      }
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() is ignored by a server that is not running yet.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    m_server.stop();
    m_thread.join();
  }

  // Replaces an entry of the same name, which is how a test swaps one of the fixture's good files
  // for a bad one.
  void put(const std::string& name, Artefact a) {
    std::lock_guard lock(m_mu);
    m_files[name] = std::move(a);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/releases/download/b6.1.1/"; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
  }

private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mu;
  std::map<std::string, Artefact> m_files;
  std::vector<std::string> m_requests;
};

// Bytes that are not all alike, so a shifted or truncated copy changes the digest.
std::string pseudoRandom(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    // Unsigned arithmetic wraps round by definition, so the same seed gives the same bytes each
    // time. The low bits of such a generator repeat after a few steps, therefore the byte is taken
    // from bits 16 to 23.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A working ffmpeg stand-in: detection can find and probe what was downloaded.
const std::string kFFmpegBody = "#!/bin/sh\necho ' V....D libx264  H.264'\nexit 0\n" + pseudoRandom(200000, 1);
// The scripts end at "exit 0", so the shell does not reach the random bytes behind it. The three
// seeds differ, so the bodies do not share the same filling.
const std::string kFFprobeBody = "#!/bin/sh\nexit 0\n" + pseudoRandom(50000, 3);
const std::string kLicenseBody = "FFmpeg is licensed under the GPL version 3.\n" + pseudoRandom(3000, 7);

struct DownloadFixture : ::testing::Test {
  TempDir tmp;
  ReleaseServer server;
  std::string bin = (tmp.path() / "data" / "bin").string();

  void SetUp() override {
    server.put("ffmpeg-linux-x64", {kFFmpegBody});
    server.put("ffprobe-linux-x64", {kFFprobeBody});
    server.put("linux-x64.LICENSE", {kLicenseBody});
  }

  FFmpegDownloadConfig config() const {
    // The digests are computed from the bodies the server got in SetUp(). A test that then serves
    // other bytes under one of the names gets a mismatch.
    return {server.base(), sha256Hex(kFFmpegBody), sha256Hex(kFFprobeBody), sha256Hex(kLicenseBody)};
  }
  FFmpegServiceOptions options(std::optional<FFmpegDownloadConfig> cfg = std::nullopt) const {
    FFmpegServiceOptions o;
    o.executablePath = (tmp.path() / "app" / "reelvane").string();
    o.localBinDir = bin;
    // An empty PATH and an application folder that does not exist leave the download's bin folder
    // as the only place where detection can find anything.
    o.pathEnv = "";
    o.download = cfg ? *cfg : config();
    return o;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(bin)) return out;
    for (const auto& e : fs::directory_iterator(bin))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  unsigned mode(const std::string& name) const {
    // st starts zeroed, so a missing file gives mode 0 and fails the comparison.
    struct stat st {};
    ::stat((fs::path(bin) / name).c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(DownloadFixture, InstallsAllThreeVerifiedFilesAndDetectionFindsThem) {
  EventRecorder events;
  FFmpegService svc(options());
  ASSERT_TRUE(svc.DownloadFFmpeg()) << "download failed";

  EXPECT_EQ(readAll(fs::path(bin) / "ffmpeg"), kFFmpegBody);
  EXPECT_EQ(readAll(fs::path(bin) / "ffprobe"), kFFprobeBody);
  EXPECT_EQ(readAll(fs::path(bin) / "FFMPEG-LICENSE.txt"), kLicenseBody);
  EXPECT_EQ(mode("ffmpeg"), 0755u);
  EXPECT_EQ(mode("ffprobe"), 0755u);
  EXPECT_THAT(leftovers(), IsEmpty());
  EXPECT_EQ(svc.FFmpegPath(), bin + "/ffmpeg");
  EXPECT_EQ(svc.FFprobePath(), bin + "/ffprobe");
  // The order is part of the behaviour: the failure cases below rely on ffmpeg coming first and
  // expect no ffprobe once it has failed.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"ffmpeg-linux-x64", "ffprobe-linux-x64", "linux-x64.LICENSE"}));

  // The download publishes no status of its own.
  EXPECT_THAT(events.named("ffmpeg:status"), IsEmpty());
  auto progress = events.named("ffmpeg:download-progress");
  ASSERT_GE(progress.size(), 3u);  // the first chunk of each file always reports
  for (const auto& p : progress) {
    // total is the size of the file in transit, not of all three together, so the percentage
    // starts afresh with each file.
    auto total = p["total"].get<int64_t>();
    auto done = p["downloaded"].get<int64_t>();
    EXPECT_TRUE(total == static_cast<int64_t>(kFFmpegBody.size()) || total == static_cast<int64_t>(kFFprobeBody.size()) ||
                total == static_cast<int64_t>(kLicenseBody.size()))
        << p.dump();
    EXPECT_GT(done, 0);
    EXPECT_LE(done, total);
    EXPECT_DOUBLE_EQ(p["percent"].get<double>(), static_cast<double>(done) * 100.0 / static_cast<double>(total));
  }

  // Up to here the paths were set by the download itself. Redetect, which runs here without a
  // ServiceStartup, finds the same files by searching, and this needs their execute bits.
  svc.Redetect();
  ASSERT_TRUE(svc.WaitReady(Context::background()));
  FFmpegStatus st = svc.GetStatus();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.ffmpegPath, bin + "/ffmpeg");
  EXPECT_EQ(st.ffprobePath, bin + "/ffprobe");
}

TEST_F(DownloadFixture, WithoutLengthProgressHasPercentZeroAndTotalMinusOne) {
  server.put("ffmpeg-linux-x64", {kFFmpegBody, 200, true});
  EventRecorder events;
  FFmpegService svc(options());
  ASSERT_TRUE(svc.DownloadFFmpeg());
  EXPECT_EQ(readAll(fs::path(bin) / "ffmpeg"), kFFmpegBody);

  auto progress = events.named("ffmpeg:download-progress");
  ASSERT_FALSE(progress.empty());
  const Json& first = progress.front();
  EXPECT_EQ(first["total"], -1);
  EXPECT_EQ(first["percent"], 0.0);
  EXPECT_GT(first["downloaded"].get<int64_t>(), 0);
  for (const auto& p : progress) {
    if (p["total"] != -1) continue;
    EXPECT_EQ(p["percent"], 0.0);
  }
}

TEST_F(DownloadFixture, UpperCaseDigestsStillMatch) {
  FFmpegDownloadConfig cfg = config();
  for (auto* d : {&cfg.ffmpegSha256, &cfg.ffprobeSha256, &cfg.licenseSha256})
    std::transform(d->begin(), d->end(), d->begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(cfg.ffmpegSha256, sha256Hex(kFFmpegBody));
  FFmpegService svc(options(cfg));
  ASSERT_TRUE(svc.DownloadFFmpeg());
  EXPECT_EQ(readAll(fs::path(bin) / "ffmpeg"), kFFmpegBody);
  EXPECT_EQ(readAll(fs::path(bin) / "ffprobe"), kFFprobeBody);
}

TEST_F(DownloadFixture, LicenceNotFoundFailsButFFmpegStaysInstalled) {
  server.put("linux-x64.LICENSE", {"", 404});
  FFmpegService svc(options());
  // ffmpeg is in place by the time the licence is asked for. The caller gets an error and a usable
  // ffmpeg at the same time, so a failure does not mean that nothing was installed.
  auto got = svc.DownloadFFmpeg();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to download FFmpeg license notice: HTTP 404: Not Found");
  EXPECT_EQ(readAll(fs::path(bin) / "ffmpeg"), kFFmpegBody);
  EXPECT_EQ(svc.FFmpegPath(), bin + "/ffmpeg");
  EXPECT_FALSE(fs::exists(fs::path(bin) / "FFMPEG-LICENSE.txt"));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(DownloadFixture, CorruptedFFprobeIsDroppedSilently) {
  // Same length, other last byte: only the digest can tell. ffprobe is optional, so the call still
  // succeeds, and the licence is installed all the same.
  server.put("ffprobe-linux-x64", {kFFprobeBody.substr(0, kFFprobeBody.size() - 1) + "!"});
  FFmpegService svc(options());
  ASSERT_TRUE(svc.DownloadFFmpeg());
  EXPECT_FALSE(fs::exists(fs::path(bin) / "ffprobe"));
  EXPECT_FALSE(fs::exists(fs::path(bin) / "ffprobe.tmp"));
  EXPECT_EQ(svc.FFprobePath(), "");
  EXPECT_EQ(svc.FFmpegPath(), bin + "/ffmpeg");
  EXPECT_EQ(readAll(fs::path(bin) / "FFMPEG-LICENSE.txt"), kLicenseBody);
}

TEST_F(DownloadFixture, FailuresReplaceNothingAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    ReleaseServer::Artefact ffmpeg;
    std::string wantError;  // "{URL}" and "{GOT}" are filled in
  };
  std::string corrupted = kFFmpegBody;
  // Flips one bit in the middle and keeps the length, so no check of the size could notice.
  corrupted[corrupted.size() / 2] ^= 1;
  const Case cases[] = {
      {"corrupted ffmpeg", {corrupted},
       "failed to download ffmpeg: checksum mismatch for {URL}: got {GOT}, want " + sha256Hex(kFFmpegBody)},
      {"corrupted ffmpeg without length", {corrupted, 200, true},
       "failed to download ffmpeg: checksum mismatch for {URL}: got {GOT}, want " + sha256Hex(kFFmpegBody)},
      {"truncated ffmpeg", {kFFmpegBody.substr(0, 1000)}, "failed to download ffmpeg: checksum mismatch for {URL}: got {GOT}, want " + sha256Hex(kFFmpegBody)},
      {"empty ffmpeg", {""}, "failed to download ffmpeg: checksum mismatch for {URL}: got {GOT}, want " + sha256Hex(kFFmpegBody)},
      {"ffmpeg not found", {"", 404}, "failed to download ffmpeg: HTTP 404: Not Found"},
      {"server error", {"", 503}, "failed to download ffmpeg: HTTP 503: Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older installation that must survive the failed update untouched.
    writeFile(fs::path(bin) / "ffmpeg", "#!/bin/sh\necho old\n", 0755);
    server.put("ffmpeg-linux-x64", c.ffmpeg);
    FFmpegService svc(options());
    auto got = svc.DownloadFFmpeg();
    ASSERT_FALSE(got);
    std::string want = c.wantError;
    // Both markers are five characters long. They are filled in here because the port in the URL
    // is not fixed and the digest depends on what was served; for the truncated file it is that of
    // the first 1000 bytes. The HTTP cases have no marker.
    if (auto at = want.find("{URL}"); at != std::string::npos) want.replace(at, 5, server.base() + "ffmpeg-linux-x64");
    if (auto at = want.find("{GOT}"); at != std::string::npos) want.replace(at, 5, sha256Hex(c.ffmpeg.body));
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(readAll(fs::path(bin) / "ffmpeg"), "#!/bin/sh\necho old\n");
    EXPECT_THAT(leftovers(), IsEmpty());
    // A failed download sets no path, and the older ffmpeg on disk is not reported since no
    // detection has run.
    EXPECT_EQ(svc.FFmpegPath(), "");
    EXPECT_FALSE(fs::exists(fs::path(bin) / "ffprobe"));  // nothing after a failed ffmpeg
  }
}

TEST_F(DownloadFixture, UnreachableServerIsATransportError) {
  FFmpegDownloadConfig cfg = config();
  // A port that was free a moment ago and that nothing listens on.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // sin_port stays 0, so bind() takes a free port and getsockname() tells which. Closing the
  // socket then leaves that port with no listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  ::close(sock);
  cfg.base = "http://127.0.0.1:" + std::to_string(port) + "/releases/download/b6.1.1/";
  FFmpegService svc(options(cfg));
  auto got = svc.DownloadFFmpeg();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to download ffmpeg: Get \"" + cfg.base + "ffmpeg-linux-x64\": "));
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(DownloadFixture, BinDirectoryThatCannotBeCreated) {
  // bin is data/bin, and a file in place of data makes mkdir fail with ENOTDIR. The folder is made
  // before the first request, so the server sees none.
  writeFile(tmp.path() / "data", "a file where the data directory should be", 0644);
  FFmpegService svc(options());
  auto got = svc.DownloadFFmpeg();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to create bin directory: mkdir "));
  EXPECT_THAT(got.error().message(), HasSubstr("Not a directory"));
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(DownloadFixture, BuildWithoutDigestsDownloadsNothing) {
  struct Case {
    const char* name;
    FFmpegDownloadConfig cfg;
  };
  FFmpegDownloadConfig full = config();
  // Each copy will lack one value. Leaving out any of the four refuses the whole download before a
  // request is sent or the folder is made.
  FFmpegDownloadConfig noBase = full, noFFmpeg = full, noProbe = full, noLicense = full;
  noBase.base.clear();
  noFFmpeg.ffmpegSha256.clear();
  noProbe.ffprobeSha256.clear();
  noLicense.licenseSha256.clear();
  const Case cases[] = {{"all empty", {}}, {"no base", noBase}, {"no ffmpeg digest", noFFmpeg},
                        {"no ffprobe digest", noProbe}, {"no licence digest", noLicense}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FFmpegService svc(options(c.cfg));
    auto got = svc.DownloadFFmpeg();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "this build has no verified FFmpeg download configured — install FFmpeg with your package manager "
              "(for example: sudo apt install ffmpeg)");
  }
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(bin));
}

// The real transport: TLS with a certificate the system does not trust,
// accepted only when the CA environment variables name it.
TEST(DownloadTls, CertificateAuthorityFromTheEnvironment) {
  TempDir tmp;
  std::string key = (tmp.path() / "key.pem").string(), cert = (tmp.path() / "cert.pem").string();
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The
  // certificate signs itself, which is why it can serve as its own CA, and the address is put in
  // subjectAltName because the client connects to an IP address.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get(R"(/releases/download/b6\.1\.1/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1].str();
    res.set_content(name == "ffmpeg-linux-x64" ? kFFmpegBody : name == "ffprobe-linux-x64" ? kFFprobeBody : kLicenseBody,
                    "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  FFmpegServiceOptions opts;
  opts.executablePath = "";
  opts.localBinDir = (tmp.path() / "bin").string();
  opts.pathEnv = "";
  opts.download = FFmpegDownloadConfig{"https://127.0.0.1:" + std::to_string(port) + "/releases/download/b6.1.1/",
                                       sha256Hex(kFFmpegBody), sha256Hex(kFFprobeBody), sha256Hex(kLicenseBody)};

  struct EnvCase {
    const char* name;
    const char* variable;  // nullptr: none set
    bool wantOK;
  };
  const EnvCase cases[] = {
      {"untrusted without a CA setting", nullptr, false},
      {"SSL_CERT_FILE", "SSL_CERT_FILE", true},
      {"CURL_CA_BUNDLE", "CURL_CA_BUNDLE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("CURL_CA_BUNDLE");
    // Both variables are cleared for each case, so neither the caller's environment nor the case
    // before can make the certificate trusted.
    if (c.variable) ::setenv(c.variable, cert.c_str(), 1);
    fs::remove_all(tmp.path() / "bin");
    FFmpegService svc(opts);
    auto got = svc.DownloadFFmpeg();
    EXPECT_EQ(got.has_value(), c.wantOK) << (got ? "" : got.error().message());
    if (c.wantOK) {
      EXPECT_EQ(readAll(tmp.path() / "bin" / "ffmpeg"), kFFmpegBody);
    } else if (!got) {
      EXPECT_THAT(got.error().message(), StartsWith("failed to download ffmpeg: Get \"https://127.0.0.1:"));
      EXPECT_FALSE(fs::exists(tmp.path() / "bin" / "ffmpeg"));
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  // listen_after_bind() has to return before join() can, and a thread still joinable at the end of
  // the scope would end the program.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace rv
