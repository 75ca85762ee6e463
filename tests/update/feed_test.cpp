// The signed update path against a loopback HTTPS feed server with a per-run
// certificate (trusted through CURL_CA_BUNDLE) and a per-run signing key:
// hostile feeds and artifacts are all refused, a good one goes through to the
// helper's request file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/hash.h"
#include "core/json.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"
#include "update/engine.h"
#include "update/feed.h"

using namespace rv;
using namespace rv::update;
using rv::testsupport::LoopbackServer;
using rv::testsupport::TempDir;
using rv::testsupport::TestCertificate;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Made on first use and shared by the whole test run, as every feed needs the same signer. `first`
// is the private key that signs, `second` the public key the engine is given.
const auto& keys() {
  static auto k = *generateKeyPair();
  return k;
}
// A second valid pair, so a feed signed with it has a well-formed signature that fails only
// because the key is the wrong one.
const auto& otherKeys() {
  static auto k = *generateKeyPair();
  return k;
}
// One certificate per run, so the server presents the same one that CURL_CA_BUNDLE names.
const TestCertificate& cert() {
  static TestCertificate c;
  return c;
}

std::string payloadBytes() {
  // 307217 bytes: longer than the 65536-byte pieces of the endless download and not a multiple of
  // them.
  std::string s(300 * 1024 + 17, '\0');
  // The bytes depend on the index alone, so servers in one run hold the same payload with the same
  // digest. The product is 64 bits wide; for i = 1 it is 2654435761, shifted to 324027, of which
  // the low byte 187 is kept.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Writes the fields as they are, without checks, so a test can serve a feed the engine has to
// refuse. publishedAt is a constant because it is not taken from the Feed.
Json toJson(const Feed& f) {
  Json arts = Json::array();
  for (const Artifact& a : f.artifacts)
    arts.push_back({{"url", a.url}, {"filename", a.filename}, {"filetype", a.filetype}, {"size", a.size},
                    {"platform", a.platform}, {"arch", a.arch}, {"digestAlgo", a.digestAlgo}, {"digest", a.digest},
                    {"signatureAlgo", a.signatureAlgo}, {"signature", a.signature}});
  return {{"schemaVersion", f.schemaVersion}, {"version", f.version}, {"channel", f.channel}, {"name", f.name},
          {"notes", f.notes}, {"publishedAt", "2026-12-30T08:00:00Z"}, {"expiresAt", f.expiresAt}, {"artifacts", arts}, {"metadata", Json::object()}};
}

// Serves /feed/linux-amd64-portable.json (the body set by the test) and the
// payload under /pkg/ in several hostile shapes.
struct FeedServer : LoopbackServer {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  std::mutex mu;  // guards feedBody and feedOverride, which the server's threads read
  std::string feedBody;
  std::string payload = payloadBytes();
  // While set, it replaces the normal feed reply; an empty one brings feedBody back.
  Handler feedOverride;

  ~FeedServer() { stop(); }  // before the members the handlers use
  explicit FeedServer(const TestCertificate* tls) : LoopbackServer(tls) {
    auto& s = server();
    s.Get("/feed/linux-amd64-portable.json", [this](const httplib::Request& req, httplib::Response& res) {
      Handler override;
      {
        std::lock_guard lock(mu);
        if (!feedOverride) {
          res.set_content(feedBody, "application/json");
          return;
        }
        // Copied so that the handler stays valid after the lock is dropped, even if the test sets
        // another one meanwhile.
        override = feedOverride;
      }
      // Called outside the lock: an override may stall while the test goes on.
      override(req, res);
    });
    s.Get("/pkg/good.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/gzip");
    });
    s.Get("/pkg/short.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // One byte less than the signed size. The HTTP reply is complete in itself, so only the
      // comparison with the feed can show the loss.
      res.set_content(payload.substr(0, payload.size() - 1), "application/gzip");
    });
    s.Get("/pkg/long.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload + "x", "application/gzip");
    });
    s.Get("/pkg/endless.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked reply announces no length, so the client cannot refuse it up front. It goes on
      // in pieces of 65536 bytes until the receiver hangs up and the write fails.
      res.set_chunked_content_provider("application/gzip", [this](size_t, httplib::DataSink& sink) {
        return sink.write(payload.data(), 65536);
      });
    });
    s.Get("/pkg/tampered.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::string p = payload;
      // Flips a single bit and keeps the length, so the size check passes and only the digest can
      // tell.
      p[p.size() / 2] ^= 1;
      res.set_content(p, "application/gzip");
    });
    s.Get("/pkg/stall.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
        // The first call sends 1000 bytes and the next one goes quiet for up to 8 seconds, far
        // longer than the 1500 ms stall timeout makeEngine sets. Returning false then ends the
        // reply.
        if (offset > 0) {
          stall(std::chrono::seconds(8));
          return false;
        }
        return sink.write(payload.data(), 1000);
      });
    });
    s.Get("/pkg/missing.tar.gz", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/pkg/to-http.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // The same host and port but without TLS, so the scheme alone has to be the reason to
      // refuse.
      res.set_redirect("http://127.0.0.1:" + std::to_string(port()) + "/pkg/good.tar.gz");
    });
    // Last, because the handlers run on the server's threads from here on and need the routes and
    // members in place.
    start();
  }
  void setFeed(const std::string& body) {
    std::lock_guard lock(mu);
    feedBody = body;
  }
  // Passing nullptr clears the override. A request already inside the old handler keeps its own
  // copy.
  void setFeedOverride(Handler h) {
    std::lock_guard lock(mu);
    feedOverride = std::move(h);
  }
  std::string url(const std::string& path) const { return origin() + path; }
};

// A portable installation of version 0.4.53: an executable with a receipt beside it.
struct Install {
  TempDir dir;
  std::string exe = dir.sub("app") + "/reelvane";
  std::string updates = dir.file("updates");
  Install() {
    testsupport::writeText(exe, "#!/bin/sh\n", 0755);
    testsupport::writeText(dir.file("app/install-receipt.json"), "{}\n");
  }
};

// Collects what the engine tells its host. The callbacks hold `this` and take the mutex because
// they may run on other threads, so a Recorder must outlive the engine using it. In the fixture it
// does: engines are local to the test body.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // The progress window's life: "open <title> <w>x<h>", its events as "window <name>", "close".
  std::vector<std::string> window;
  std::string windowPage;
  Host host() {
    return {.emit =
                [this](std::string_view n, const Json& d) {
                  std::lock_guard lock(mu);
                  events.emplace_back(std::string(n), d);
                },
            .openWindow =
                [this](const std::string& title, int w, int h, const std::string& page) {
                  std::lock_guard lock(mu);
                  window.push_back(fmt::format("open {} {}x{}", title, w, h));
                  windowPage = page;
                },
            .windowEmit =
                [this](std::string_view n, const Json& d) {
                  std::lock_guard lock(mu);
                  window.push_back(fmt::format("window {} {}", n, d.value("name", "")));
                },
            .closeWindow =
                [this] {
                  std::lock_guard lock(mu);
                  window.push_back("close");
                }};
  }
  // Returns copies in the order they were emitted, so the caller can walk them without holding the
  // lock.
  std::vector<Json> named(const std::string& n) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& [name, d] : events)
      if (name == n) out.push_back(d);
    return out;
  }
};

class UpdateFeed : public ::testing::Test {
protected:
  // Runs after the fixture's members are built and before the test body, so the variable is in
  // place when an engine makes its first request.
  void SetUp() override { ::setenv("CURL_CA_BUNDLE", cert().cert.c_str(), 1); }
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }

  FeedServer server{&cert()};
  Install install;
  Recorder recorder;
  std::optional<HelperRequest> handedOver;

  // Builds a feed that lacks only its signatures. Change it first and call signAll afterwards,
  // since a signature covers the values of that moment.
  Feed goodFeed(const std::string& version = "0.5.0", const std::string& pkg = "good.tar.gz") {
    Feed f;
    f.schemaVersion = 1;
    f.version = version;
    f.channel = "stable";
    f.name = "Reelvane";
    f.notes = "<b>Faster</b> exports";
    // Counted from the clock, so the feed does not expire as the test gets older.
    f.expiresAt = formatUtcTimestamp(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
    Artifact a;
    a.url = server.url("/pkg/" + pkg);
    a.filename = "reelvane-" + version + "-linux-amd64.tar.gz";
    a.filetype = "portable";
    // Size and digest come from the real payload whichever `pkg` is named. A hostile package is
    // therefore served under a truthful feed, and the download has to expose it.
    a.size = static_cast<int64_t>(server.payload.size());
    a.platform = "linux";
    a.arch = "amd64";
    a.digestAlgo = "sha256";
    a.digest = sha256Hex(server.payload);
    a.signatureAlgo = "ed25519";
    f.artifacts.push_back(a);
    return f;
  }
  // The signed statement covers feed fields such as version, channel and expiry as well as the
  // artifact's own, so a change to either side calls for signing again.
  static void signAll(Feed& f, const std::string& priv = keys().first) {
    for (Artifact& a : f.artifacts) a.signature = *signStatement(priv, canonicalStatement(f, a));
  }
  std::unique_ptr<Engine> makeEngine(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    EngineOptions o;
    o.executable = install.exe;
    o.updatesDir = install.updates;
    o.checkTimeout = timeout;
    // Well below the 8 seconds the stalled replies last, so the engine's own limit ends the wait.
    o.stallTimeout = std::chrono::milliseconds(1500);
    o.spareBytes = 0;
    // Stands in for launching the helper: it keeps the request for the test and reports success,
    // so no installer runs.
    o.startHelper = [this](const Context&, const HelperRequest& r) -> Result<void> {
      handedOver = r;
      return {};
    };
    // The installed version is 0.4.53, so the default feed with 0.5.0 is an update and 0.4.9 is
    // not.
    auto e = New(recorder.host(), {"Reelvane", "0.4.53", server.url("/feed/"), keys().second, true, true}, o);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return std::move(*e);
  }
  size_t workFolders() const {
    size_t n = 0;
    // The error_code form lets a missing updates folder count as zero work folders and not throw.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(install.updates, ec)) n += e.path().filename().string().starts_with("update-");
    return n;
  }
};

TEST_F(UpdateFeed, AGoodFeedIsFoundDownloadedWithProgressAndHandedToTheHelper) {
  Feed f = goodFeed();
  signAll(f);
  server.setFeed(dumpJson(toJson(f)));
  auto engine = makeEngine();
  auto found = engine->Check(Context::background());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Two layers: the outer result says that the check worked, the inner optional that a newer
  // version is on offer.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.5.0");
  EXPECT_EQ((*found)->notes, "<b>Faster</b> exports");

  // runInstall guards the busy state and passes on the release the check stored; installBody does
  // the download, the verification and the hand-over.
  auto r = engine->runInstall([&](const Release& rel) { return engine->installBody(Context::background(), rel); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Stays busy after success, because the helper now has the update. A failed installation clears
  // it again, as HostileDownloadsLeaveNothingBehind checks.
  EXPECT_TRUE(engine->busy());
  ASSERT_TRUE(handedOver.has_value());
  EXPECT_EQ(testsupport::readAll(handedOver->payloadPath), server.payload);
  // Only the owner may enter the work folder, so other users cannot exchange the payload inside.
  EXPECT_EQ(fs::status(handedOver->workDir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto req = parseJson(testsupport::readAll(handedOver->requestPath));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ((*req)["Version"], "0.5.0");
  EXPECT_EQ((*req)["Format"], "portable");
  // The request holds the resolved path, which can differ from install.exe if the temporary folder
  // is reached through a link.
  EXPECT_EQ((*req)["Target"], fs::canonical(install.exe).string());
  // The helper gets the complete document address and not the base address the engine was given.
  EXPECT_EQ((*req)["Config"]["FeedURL"], server.url("/feed/linux-amd64-portable.json"));
  EXPECT_EQ((*req)["Payload"], f.artifacts[0].filename);
  EXPECT_EQ((*req)["PayloadDigest"], f.artifacts[0].digest);

  auto progress = recorder.named("updater:progress");
  ASSERT_GE(progress.size(), 2u);
  // The last download report is capped at 99; verification/installing then reads 100.
  bool sawFullDownload = false;
  for (const Json& p : progress)
    if (p["total"] == f.artifacts[0].size && p["downloaded"] == f.artifacts[0].size) {
      EXPECT_EQ(p["percentage"], 99.0);
      sawFullDownload = true;
    }
  EXPECT_TRUE(sawFullDownload);
  EXPECT_EQ(progress.back()["percentage"], 100);
  auto statuses = recorder.named("vossel:update:progress");
  std::vector<std::string> names;
  for (auto& s : statuses) names.push_back(s["name"]);
  EXPECT_THAT(names, ::testing::Contains(std::string(kEventVerifying)));
  EXPECT_THAT(names, ::testing::Contains(std::string(kEventInstalling)));
  // The progress window opened first, followed every status and closed at the end.
  ASSERT_GE(recorder.window.size(), 4u);
  EXPECT_EQ(recorder.window.front(), "open Updating Reelvane 440x220");
  EXPECT_EQ(recorder.window[1], "window vossel:update:progress update:download-progress");
  EXPECT_THAT(recorder.window, ::testing::Contains("window vossel:update:progress update:verifying"));
  EXPECT_EQ(recorder.window[recorder.window.size() - 2], "window vossel:update:progress update:installing");
  EXPECT_EQ(recorder.window.back(), "close");
  // A page of the front end (frontend/progress.html; e2e/progressWindow.test.mjs shows it).
  EXPECT_EQ(recorder.windowPage, "progress.html");

  // A second installation while the first holds busy.
  auto again = engine->runInstall([](const Release&) -> Result<void> { return {}; });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "an update is already in progress");
  auto check = engine->Check(Context::background());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "an update installation is already pending");
}

// One case runs through four steps: beforeSign, signing, afterSign, body. What changes before
// signing carries a valid signature and must be refused for its content; what changes afterwards
// must break the signature or the parsing.
struct Hostile {
  const char* name;
  std::function<void(Feed&)> beforeSign;  // changes the signer agrees to
  std::function<void(Feed&)> afterSign;   // changes an attacker makes
  std::function<std::string(const std::string& body)> body;  // the served document
  const char* expect;                     // part of the error; "" = no release offered
};

// Turns an edit of one artifact into an edit of the feed. `f` is captured by value because the
// returned function outlives this call.
std::function<void(Feed&)> onArtifact(std::function<void(Artifact&)> f) {
  return [f](Feed& feed) { f(feed.artifacts[0]); };
}
// Needs a body that is valid JSON, as the parse result is used unchecked.
Json patched(const std::string& body, const std::function<void(Json&)>& f) {
  Json j = *parseJson(body);
  f(j);
  return j;
}

TEST_F(UpdateFeed, HostileFeedsAreNeverAccepted) {
  // An empty function marks a step that the case skips; the loop tests for it before calling.
  auto none = std::function<void(Feed&)>();
  // Edits the served text and not the Feed, which allows what the struct cannot express: a missing
  // field, or a size that is a string.
  auto jsonEdit = [](std::function<void(Json&)> f) {
    return [f](const std::string& b) { return dumpJson(patched(b, f)); };
  };
  const Hostile cases[] = {
      {"bad signature", none, onArtifact([](Artifact& a) { a.signature[5] = a.signature[5] == 'A' ? 'B' : 'A'; }), {}, "signature does not verify"},
      {"signed by another key", [](Feed& f) { signAll(f, otherKeys().first); }, none, {}, "signature does not verify"},
      {"relabelled version", none, [](Feed& f) { f.version = "9.0.0"; }, {}, "signature does not verify"},
      {"relabelled channel", none, [](Feed& f) { f.channel = "beta"; }, {}, "signature does not verify"},
      {"relabelled expiry", none, [](Feed& f) { f.expiresAt = "2999-01-01T00:00:00Z"; }, {}, "signature does not verify"},
      {"signed for another channel", [](Feed& f) { f.channel = "beta"; }, none, {}, "the feed is for the \"beta\" channel, not \"stable\""},
      {"expired a second ago", [](Feed& f) { f.expiresAt = formatUtcTimestamp(std::chrono::system_clock::now() - std::chrono::seconds(1)); }, none, {}, "the signed feed expired at"},
      {"expired long ago", [](Feed& f) { f.expiresAt = "2020-01-01T00:00:00Z"; }, none, {}, "the signed feed expired at 2020-01-01T00:00:00Z"},
      {"expiry not a timestamp", [](Feed& f) { f.expiresAt = "2999-02-30T00:00:00Z"; }, none, {}, "invalid timestamp"},
      {"expiry without a zone", [](Feed& f) { f.expiresAt = "2999-01-01T00:00:00"; }, none, {}, "invalid timestamp"},
      {"missing expiry", none, none, jsonEdit([](Json& j) { j.erase("expiresAt"); }), "missing field \"expiresAt\""},
      {"relabelled platform", [](Feed& f) { f.artifacts[0].platform = "windows"; }, onArtifact([](Artifact& a) { a.platform = "linux"; }), {}, "signature does not verify"},
      {"relabelled arch", [](Feed& f) { f.artifacts[0].arch = "arm64"; }, onArtifact([](Artifact& a) { a.arch = "amd64"; }), {}, "signature does not verify"},
      {"relabelled format", [](Feed& f) { f.artifacts[0].filetype = "deb"; }, onArtifact([](Artifact& a) { a.filetype = "portable"; }), {}, "signature does not verify"},
      {"renamed file", none, onArtifact([](Artifact& a) { a.filename = "reelvane-9.tar.gz"; }), {}, "signature does not verify"},
      {"relabelled size", none, onArtifact([](Artifact& a) { a.size += 1; }), {}, "signature does not verify"},
      {"relabelled digest", none, onArtifact([](Artifact& a) { a.digest = std::string(64, 'a'); }), {}, "signature does not verify"},
      {"downgrade", [](Feed& f) { f.version = "0.4.9"; }, none, {}, ""},
      {"same version", [](Feed& f) { f.version = "0.4.53"; }, none, {}, ""},
      {"same version with a zero part", [](Feed& f) { f.version = "0.4.53.0"; }, none, {}, ""},
      {"feed over 1 MiB", none, [](Feed& f) { f.notes = std::string((1u << 20) + 1, 'n'); }, {}, "1048576"},
      {"invalid JSON", none, none, [](const std::string& b) { return b.substr(0, b.size() / 2); }, "not a JSON object"},
      {"JSON array", none, none, [](const std::string& b) { return "[" + b + "]"; }, "not a JSON object"},
      {"empty body", none, none, [](const std::string&) { return std::string(); }, "not a JSON object"},
      {"unknown digest algorithm", onArtifact([](Artifact& a) { a.digestAlgo = "sha1"; }), none, {}, "unsupported digest algorithm"},
      {"unknown signature algorithm", onArtifact([](Artifact& a) { a.signatureAlgo = "rsa-pss"; }), none, {}, "unsupported signature algorithm"},
      {"upper-case digest", onArtifact([](Artifact& a) { for (char& c : a.digest) c = std::toupper(c); }), none, {}, "malformed digest"},
      {"short digest", onArtifact([](Artifact& a) { a.digest.pop_back(); }), none, {}, "malformed digest"},
      {"negative size", onArtifact([](Artifact& a) { a.size = -1; }), none, {}, "size out of range"},
      {"zero size", onArtifact([](Artifact& a) { a.size = 0; }), none, {}, "size out of range"},
      {"size over the cap", onArtifact([](Artifact& a) { a.size = kMaxArtifactBytes + 1; }), none, {}, "size out of range"},
      {"path in the filename", onArtifact([](Artifact& a) { a.filename = "../../reelvane"; }), none, {}, "not a plain name"},
      {"hidden filename", onArtifact([](Artifact& a) { a.filename = ".bashrc"; }), none, {}, "not a plain name"},
      {"artifact over http", onArtifact([](Artifact& a) { a.url = "http://127.0.0.1/pkg/good.tar.gz"; }), none, {}, "must use HTTPS"},
      {"artifact as a file address", onArtifact([](Artifact& a) { a.url = "file:///etc/passwd"; }), none, {}, "must use HTTPS"},
      {"another application", [](Feed& f) { f.name = "Tomle"; }, none, {}, "another application"},
      {"non-numeric version", [](Feed& f) { f.version = "1.0.0-beta"; }, none, {}, "invalid version"},
      {"too many version parts", [](Feed& f) { f.version = "1.0.0.0.1"; }, none, {}, "invalid version"},
      {"no artifact for this installation", onArtifact([](Artifact& a) { a.filetype = "deb"; }), none, {}, "no artifact"},
      {"two artifacts for this installation", [](Feed& f) { f.artifacts.push_back(f.artifacts[0]); }, none, {}, "more than one artifact"},
      {"signature not base64", none, onArtifact([](Artifact& a) { a.signature = "!!!!"; }), {}, "signature is malformed"},
      {"signature too short", none, onArtifact([](Artifact& a) { a.signature = a.signature.substr(0, 40); }), {}, "signature is malformed"},
      {"empty signature", none, onArtifact([](Artifact& a) { a.signature.clear(); }), {}, "signature is malformed"},
      {"missing version", none, none, jsonEdit([](Json& j) { j.erase("version"); }), "missing field \"version\""},
      {"missing artifacts", none, none, jsonEdit([](Json& j) { j.erase("artifacts"); }), "missing field \"artifacts\""},
      {"missing signature", none, none, jsonEdit([](Json& j) { j["artifacts"][0].erase("signature"); }), "missing field \"signature\""},
      {"missing digest", none, none, jsonEdit([](Json& j) { j["artifacts"][0].erase("digest"); }), "missing field \"digest\""},
      {"size as a string", none, none, jsonEdit([](Json& j) { j["artifacts"][0]["size"] = "307217"; }), "size must be an integer"},
      {"size as a fraction", none, none, jsonEdit([](Json& j) { j["artifacts"][0]["size"] = 307217.5; }), "size must be an integer"},
      {"unknown schema", none, none, jsonEdit([](Json& j) { j["schemaVersion"] = 2; }), "unsupported schemaVersion"},
      {"version as a number", none, none, jsonEdit([](Json& j) { j["version"] = 5; }), "must be a string"},
  };
  // One engine serves the whole table, so a release accepted by mistake would still be there for
  // the following cases.
  auto engine = makeEngine();
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f = goodFeed();
    if (c.beforeSign) c.beforeSign(f);
    // The case with the other key has already signed in beforeSign; signing again would replace
    // that signature with a good one.
    if (f.artifacts[0].signature.empty()) signAll(f);
    if (c.afterSign) c.afterSign(f);
    std::string body = dumpJson(toJson(f));
    if (c.body) body = c.body(body);
    server.setFeed(body);
    auto r = engine->Check(Context::background());
    if (std::string(c.expect).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(c.expect));
    }
    EXPECT_FALSE(engine->release().has_value());
    // The body would succeed, so the error proves that runInstall refuses by itself when no
    // release is stored.
    auto install = engine->runInstall([](const Release&) -> Result<void> { return {}; });
    ASSERT_FALSE(install.has_value());
    EXPECT_EQ(install.error().message(), "check for an update first");
  }
}

TEST_F(UpdateFeed, HostileTransportsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> feed;  // replaces the feed reply
    const char* expect;
  };
  // The server's own port under the plain scheme. It serves as a redirect target and, at the end
  // of the test, as a configured feed address.
  std::string httpFeed = "http://127.0.0.1:" + std::to_string(server.port()) + "/feed/linux-amd64-portable.json";
  const Case cases[] = {
      {"HTTP error", [](httplib::Response& res) { res.status = 404; }, "HTTP 404"},
      {"redirect to http", [&](httplib::Response& res) { res.set_redirect(httpFeed); }, "plain http is not allowed"},
      {"redirect loop", [&](httplib::Response& res) { res.set_redirect(server.url("/feed/linux-amd64-portable.json")); }, "redirect"},
      {"stalled server", [&](httplib::Response&) { server.stall(std::chrono::seconds(8)); }, ""},
  };
  // A shorter limit than the default, so that the stalled case ends early.
  auto engine = makeEngine(std::chrono::milliseconds(1500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setFeedOverride([&](const httplib::Request&, httplib::Response& res) { c.feed(res); });
    auto started = std::chrono::steady_clock::now();
    auto r = engine->Check(Context::background());
    ASSERT_FALSE(r.has_value());
    // An empty `expect` matches any message. For the stalled server the failure itself and the
    // time limit below are what count.
    EXPECT_THAT(r.error().message(), HasSubstr(c.expect));
    // Six seconds is less than the 8-second stall, so passing shows that the engine gave up by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  }
  server.setFeedOverride(nullptr);
  server.releaseStalls();

  // A feed server whose certificate nobody trusts.
  TestCertificate stranger;
  FeedServer untrusted(&stranger);
  // This feed is complete and signed with the key the engine trusts, so the server's certificate
  // is the only reason left to refuse it.
  Feed f = goodFeed();
  signAll(f);
  untrusted.setFeed(dumpJson(toJson(f)));
  auto e2 = New(recorder.host(), {"Reelvane", "0.4.53", untrusted.url("/feed"), keys().second},
                {.executable = install.exe, .updatesDir = install.updates});
  ASSERT_TRUE(e2.has_value());
  auto r = (*e2)->Check(Context::background());
  ASSERT_FALSE(r.has_value());
  // The wording depends on the TLS library, so either term will do.
  EXPECT_THAT(r.error().message(), ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));

  // The feed address itself must be https.
  auto plain = New(recorder.host(), {"Reelvane", "0.4.53", httpFeed, keys().second},
                   {.executable = install.exe, .updatesDir = install.updates});
  // Refused when the engine is built, before a request is made.
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "update feed must use HTTPS");
}

TEST_F(UpdateFeed, HostileDownloadsLeaveNothingBehind) {
  struct Case {
    const char* pkg;
    const char* expect;
  };
  // short, tampered, missing and to-http have a message to match. For long, endless and stall the
  // text is left open; they must fail in time and leave no trace.
  const Case cases[] = {
      {"short.tar.gz", "bytes received, the signed size is"},
      {"long.tar.gz", ""},
      {"endless.tar.gz", ""},
      {"tampered.tar.gz", "digest does not match"},
      {"stall.tar.gz", ""},
      {"missing.tar.gz", "HTTP 404"},
      {"to-http.tar.gz", "plain http is not allowed"},
  };
  // Reused for the whole table, so a failed download has to clear the busy state or the next case
  // could not check or install.
  auto engine = makeEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkg);
    Feed f = goodFeed("0.5.0", c.pkg);
    signAll(f);
    server.setFeed(dumpJson(toJson(f)));
    auto found = engine->Check(Context::background());
    // The feed itself is good in these cases; if the offer failed here, the download would not be
    // tested at all.
    ASSERT_TRUE(found.has_value() && found->has_value());
    auto started = std::chrono::steady_clock::now();
    auto r = engine->runInstall([&](const Release& rel) { return engine->installBody(Context::background(), rel); });
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.expect));
    // The endless reply has no end of its own and the stalled one lasts 8 seconds, so the engine
    // has to cut both short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_FALSE(handedOver.has_value());
    EXPECT_FALSE(engine->busy());
    // A refused payload must not stay on disk, so the work folder goes with it.
    EXPECT_EQ(workFolders(), 0u);
  }
  server.releaseStalls();
}

TEST(UpdateVersions, NumericDottedComparison) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers and not as text: 0.10.0 is above 0.9.9 because 10 > 9. Missing parts
  // count as zero, so 0.4 equals 0.4.0, and 0.4.53 is below 0.5 because the second part already
  // decides.
  const Case cases[] = {{"0.4.53", "0.4.53", 0}, {"0.4.54", "0.4.53", 1}, {"0.10.0", "0.9.9", 1},
                        {"1", "0.99.99", 1},      {"0.4", "0.4.0", 0},     {"0.4.53", "0.5", -1}};
  for (const Case& c : cases) {
    auto r = compareVersions(c.a, c.b);
    ASSERT_TRUE(r.has_value()) << c.a;
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // Empty parts, letters, signs and spaces are refused, and so is a part of ten digits even though
  // its value is only 1.
  for (const char* bad : {"", "1.", ".1", "1..2", "v1", "1.2a", "-1", "1.0000000001", "1 .2"})
    EXPECT_FALSE(compareVersions(bad, "1").has_value()) << bad;
}

TEST(UpdateFormat, OnlyRealInstallationsHaveAFormat) {
  TempDir dir;
  std::string exe = dir.sub("dev") + "/reelvane";
  testsupport::writeText(exe, "x", 0755);
  EXPECT_EQ(Format(exe, "linux"), std::nullopt) << "a development build";
  // The receipt is the only thing that changes between the two checks, so it alone turns the same
  // file into a portable installation.
  testsupport::writeText(dir.file("dev/install-receipt.json"), "{}");
  EXPECT_EQ(Format(exe, "linux"), InstallFormat::Portable);
  EXPECT_EQ(Format(exe, "darwin"), std::nullopt);
  // Under /usr but not a file of the reelvane package.
  EXPECT_EQ(Format("/usr/bin/env", "linux"), std::nullopt);
  // The right folder is not enough; the path has to be a file the package really installed.
  EXPECT_EQ(Format("/usr/lib/reelvane/does-not-exist", "linux"), std::nullopt);
}

TEST(UpdateFormat, TheFormatsWordsAreTheFeedsAndNothingElseParses) {
  for (InstallFormat f : {InstallFormat::Deb, InstallFormat::Portable})
    EXPECT_EQ(parseInstallFormat(formatName(f)), f) << formatName(f);
  EXPECT_EQ(formatName(InstallFormat::Deb), "deb");
  EXPECT_EQ(formatName(InstallFormat::Portable), "portable");
  // Matching is exact: a capital letter or a trailing space is already another word.
  for (const char* other : {"", "appimage", "Deb", "deb ", "tar.gz"})
    EXPECT_EQ(parseInstallFormat(other), std::nullopt) << other;
}

TEST(UpdateFeedAddress, TrailingSlashAndScheme) {
  EXPECT_EQ(*feedDocumentURL("https://u.example/api/desktop-update", "deb"),
            "https://u.example/api/desktop-update/linux-amd64-deb.json");
  EXPECT_EQ(*feedDocumentURL("https://u.example/api/desktop-update/", "deb"),
            "https://u.example/api/desktop-update/linux-amd64-deb.json");
  // Besides other schemes, an address without a host is refused, and so is one with a query, where
  // the appended document name would end up in the query and not in the path.
  for (const char* bad : {"http://u.example/api", "https:///api", "ftp://u.example/", "", "https://u.example/a?x=1"})
    EXPECT_FALSE(feedDocumentURL(bad, "deb").has_value()) << bad;
}

TEST(UpdateProgress, MirrorCapsAt99AndIgnoresUnreadableData) {
  Recorder rec;
  // Built directly with an empty configuration, since mirroring progress needs neither a feed nor
  // an executable.
  Engine e(rec.host(), {}, InstallFormat::Portable, {});
  e.mirrorProgress(kEventDownloadProgress, Json{{"written", 100}, {"total", 100}, {"rate", 5.0}});
  // A total of 0 allows no percentage, so this report is dropped, as are the one that is not an
  // object and the one under another name.
  e.mirrorProgress(kEventDownloadProgress, Json{{"written", 10}, {"total", 0}});
  e.mirrorProgress(kEventDownloadProgress, Json("nonsense"));
  e.mirrorProgress("something-else", Json{{"written", 1}, {"total", 2}});
  auto p = rec.named("updater:progress");
  // Only the first of the four calls gets through. Its 100 of 100 bytes would be 100 percent and
  // is shown as 99, while the byte count stays as it was.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["percentage"], 99.0);
  EXPECT_EQ(p[0]["downloaded"], 100);
  EXPECT_EQ(p[0]["bytesPerSecond"], 5.0);
}

}  // namespace
