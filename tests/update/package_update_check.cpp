// update_package_check: the update path over the real packages that
// scripts/package made (run by tests/packaging/package_test.sh, which builds
// them once). It serves the packages from a loopback HTTPS server with a
// per-run certificate, has scripts/update-sign-feed sign their feeds with a
// key made by scripts/update-keygen, and lets the engine check, download and
// verify each package up to the helper's request file. A tampered copy of a
// package and a feed served for the other format are refused.
//
//   update_package_check SOURCE_DIR BUILD_DIR DIST_DIR KEY_DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/hash.h"
#include "core/json.h"
#include "core/process.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"
#include "update/engine.h"

using namespace rv;
using namespace rv::update;
using rv::testsupport::LoopbackServer;
using rv::testsupport::TempDir;
using rv::testsupport::TestCertificate;
namespace fs = std::filesystem;

namespace {

int failures = 0;
// Prints the result and counts a failure but does not stop the program, so later checks still run;
// main turns the count into its exit code.
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string buildVersion(const std::string& build) {
  std::string cache = testsupport::readAll(build + "/CMakeCache.txt");
  const std::string key = "REELVANE_VERSION:STRING=";
  auto at = cache.find("\n" + key);
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return cache.substr(at, cache.find('\n', at) - at);
}

}  // namespace

// Exit code 2 means the run could not begin (wrong arguments or no packages of the built version),
// 1 that at least one check failed, 0 that those made all passed.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_package_check SOURCE_DIR BUILD_DIR DIST_DIR KEY_DIR\n");
    return 2;
  }
  const std::string source = argv[1], build = argv[2], dist = argv[3], keys = argv[4];
  const std::string version = buildVersion(build);
  const std::string deb = "reelvane_" + version + "_amd64.deb";
  const std::string portable = "reelvane-" + version + "-linux-amd64.tar.gz";
  if (version.empty() || !fs::exists(dist + "/" + deb) || !fs::exists(dist + "/" + portable)) {
    std::fprintf(stderr, "update_package_check: no packages of version '%s' in %s\n", version.c_str(), dist.c_str());
    return 2;
  }

  TestCertificate cert;
  ::setenv("CURL_CA_BUNDLE", cert.cert.c_str(), 1);
  TempDir work;
  // A tampered copy of the portable package: one byte of its end flipped.
  std::string tampered = testsupport::readAll(dist + "/" + portable);
  // The length stays the same, so it takes a look at the content, such as its digest, to tell the
  // copy from the signed package.
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);

  LoopbackServer server(&cert);
  // The handlers read this flag and feedOverride at each request, so the blocks further down
  // change what the running server gives out just by setting them.
  bool serveTampered = false;
  std::string feedOverride;  // served at every feed address when set
  server.server().Get(R"(/dl/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name != deb && name != portable) {
      res.status = 404;
      return;
    }
    if (serveTampered && name == portable) res.set_content(tampered, "application/octet-stream");
    else res.set_content(testsupport::readAll(dist + "/" + name), "application/octet-stream");
  });
  server.server().Get(R"(/api/desktop-update/(linux-amd64-(deb|portable)\.json))",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        // matches[1] is the whole file name, matches[2] would be only the format.
                        // The feed is read at request time, which lets this route be set up before
                        // the signing script has written it.
                        std::string body = feedOverride.empty() ? testsupport::readAll(dist + "/feed/" + std::string(req.matches[1]))
                                                                : feedOverride;
                        res.set_content(body, "application/json");
                      });
  server.start();

  // The maker's side: the feeds for exactly these packages, signed with the per-run key.
  Command sign = execCommand(source + "/scripts/update-sign-feed",
                             {"--build-dir", build, "--dist", dist, "--base-url", server.origin() + "/dl", "--notes-file",
                              keys + "/notes.txt"});
  sign.extraEnv = {"REELVANE_UPDATE_PRIVATE_KEY_FILE=" + keys + "/update-signing.key"};
  auto signed_ = sign.run();
  check(signed_ && signed_->success(), "scripts/update-sign-feed signs the feeds of the packages in dist/" +
                                           (signed_ ? signed_->stderrText : signed_.error().message()));
  for (const char* f : {"linux-amd64-deb.json", "linux-amd64-portable.json"}) {
    std::string doc = testsupport::readAll(dist + "/feed/" + f);
    check(!doc.empty() && doc.find("PRIVATE KEY") == std::string::npos, std::string("feed/") + f + " written, no private key in it");
  }
  std::string publicKey = testsupport::readAll(keys + "/update-signing.pub");

  std::optional<HelperRequest> handedOver;
  // Makes an engine for an installation of the given format, with its own updates folder so that
  // no run sees another's leftovers. The format must be a name that parseInstallFormat knows,
  // since its result is dereferenced at once.
  auto engineFor = [&](const std::string& format, const std::string& updates) {
    EngineOptions o;
    o.executable = work.file("installed/reelvane");
    o.updatesDir = work.sub(updates);
    // Takes the place of starting the real helper: it keeps the request and reports success, so
    // the run ends before anything is installed.
    o.startHelper = [&](const Context&, const HelperRequest& hr) -> Result<void> {
      handedOver = hr;
      return {};
    };
    Config cfg{"Reelvane", "0.0.1", server.origin() + "/api/desktop-update/linux-amd64-" + format + ".json", publicKey};
    return std::make_unique<Engine>(Host{}, cfg, *parseInstallFormat(format), o);
  };

  for (const auto& [format, file] : {std::pair{std::string("deb"), deb}, std::pair{std::string("portable"), portable}}) {
    // Without the reset, the portable pass could read the request left by the deb pass.
    handedOver.reset();
    auto engine = engineFor(format, "updates-" + format);
    auto found = engine->Check(Context::background());
    check(found && found->has_value(), format + ": the signed feed offers a release" + (found ? "" : ": " + found.error().message()));
    if (!found || !found->has_value()) continue;
    check((*found)->version == version && (*found)->artifact.filename == file,
          format + ": version " + (*found)->version + ", file " + (*found)->artifact.filename);
    check((*found)->notes == testsupport::readAll(keys + "/notes.txt"), format + ": the notes as signed");
    auto r = engine->runInstall([&](const Release& rel) { return engine->installBody(Context::background(), rel); });
    check(r.has_value(), format + ": downloaded and verified" + (r ? "" : ": " + r.error().message()));
    if (!r || !handedOver) continue;
    check(testsupport::readAll(handedOver->payloadPath) == testsupport::readAll(dist + "/" + file),
          format + ": the staged payload is the package byte for byte");
    // Read back from the file and not from the struct, so what was really written is judged. The
    // digest is worked out afresh from the package in dist, independent of the one in the feed.
    auto request = parseJson(testsupport::readAll(handedOver->requestPath));
    check(request && (*request)["Format"] == format && (*request)["Version"] == version &&
              (*request)["Payload"] == file && (*request)["PayloadDigest"] == *sha256File(dist + "/" + file),
          format + ": request.json names the verified package");
  }

  {
    // The portable feed's signed digest no longer matches what is served.
    serveTampered = true;
    // The feed is still the genuine one, so Check can find the release and the refusal has to come
    // from the download.
    auto engine = engineFor("portable", "updates-tampered");
    auto found = engine->Check(Context::background());
    // With no release, r becomes a failure that says "no release"; it lacks the digest text, so
    // the check below fails instead of passing for the wrong reason.
    auto r = found && found->has_value()
                 ? engine->runInstall([&](const Release& rel) { return engine->installBody(Context::background(), rel); })
                 : Result<void>(fail("no release"));
    check(!r && r.error().message().find("digest does not match") != std::string::npos,
          "a tampered package is refused" + (r ? std::string() : ": " + r.error().message()));
    // If the folder cannot be listed, the loop does not run and empty stays true; the check
    // therefore asks for !ec as well.
    std::error_code ec;
    bool empty = true;
    for (auto& e : fs::directory_iterator(work.file("updates-tampered"), ec))
      if (e.path().filename().string().starts_with("update-")) empty = false;
    check(!ec && empty, "the refused download leaves no work folder");
    serveTampered = false;
  }
  {
    // The deb feed served where the portable one belongs: signed for another format.
    feedOverride = testsupport::readAll(dist + "/feed/linux-amd64-deb.json");
    // This feed was signed with the very key the engine is given, so the refusal has to come from
    // the format it was signed for.
    auto engine = engineFor("portable", "updates-relabelled");
    auto found = engine->Check(Context::background());
    check(!found || !found->has_value(), "a feed signed for the deb is not offered to a portable installation");
    feedOverride.clear();
  }
  {
    // Another key does not verify the real feed.
    TempDir other;
    Command keygen = execCommand(source + "/scripts/update-keygen", {"--build-dir", build, other.file("k")});
    auto made = keygen.run();
    check(made && made->success(), "scripts/update-keygen makes a second key pair");
    std::string otherKey = testsupport::readAll(other.file("k/update-signing.pub"));
    EngineOptions o;
    o.executable = work.file("installed/reelvane");
    o.updatesDir = work.sub("updates-other");
    // Same address, version and format as the deb engine in the loop above; the key is what
    // differs. No startHelper is set because this run ends at Check.
    Engine engine(Host{}, {"Reelvane", "0.0.1", server.origin() + "/api/desktop-update/linux-amd64-deb.json", otherKey}, InstallFormat::Deb, o);
    auto found = engine.Check(Context::background());
    check(!found || !found->has_value(), "the feed does not verify with another key");
  }
  std::printf("%s\n", failures ? "FAILED" : "PASS");
  return failures ? 1 : 0;
}
