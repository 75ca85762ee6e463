// The update feed and its signed statements: the feed document parsed
// (update::parseFeed), each artifact's canonical statement and signature
// checked (canonicalStatement, verifySignature), the release chosen for a deb
// and a portable installation (selectRelease) and the versions compared. The
// seeds are feeds signed with a throw-away key whose public half is below
// (fuzz/README.md says how to make new ones). Properties: no crash; a chosen
// release is exactly one of the feed's artifacts, its signature verifies over
// its statement, its version is newer than the running one, and its file name
// is a plain name.
#include <string>

#include "fuzz_support.h"
#include "update/feed.h"

namespace {

constexpr std::string_view kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAXeRZb+TlxXIA5reMY7EbgijHQ/qfqUuHVeEisBjzdGo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kRunning = "0.4.53";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rv::update;
  auto feed = parseFeed(rv::fuzz::text(data, size));
  if (!feed) {
    if (feed.error().message().empty()) rv::fuzz::broken("a refused feed without a message");
    return 0;
  }
  for (const auto& a : feed->artifacts) {
    std::string statement = canonicalStatement(*feed, a);
    if (!statement.starts_with(kStatementMagic)) rv::fuzz::broken("a statement without its magic line");
    (void)verifySignature(kPublicKey, statement, a.signature);
  }
  (void)compareVersions(feed->version, kRunning);
  for (const char* format : {"deb", "portable"}) {
    Target target{"Reelvane", std::string(kRunning), "linux", "amd64", format};
    auto chosen = selectRelease(*feed, target, kPublicKey);
    if (!chosen || !*chosen) continue;
    const Release& r = **chosen;
    bool found = false;
    for (const auto& a : feed->artifacts)
      found = found || (a.url == r.artifact.url && a.signature == r.artifact.signature &&
                        a.filename == r.artifact.filename && a.size == r.artifact.size);
    if (!found) rv::fuzz::broken("a release that is none of the feed's artifacts");
    if (!verifySignature(kPublicKey, canonicalStatement(*feed, r.artifact), r.artifact.signature))
      rv::fuzz::broken("a release whose signature does not verify");
    auto newer = compareVersions(r.version, kRunning);
    if (!newer || *newer <= 0) rv::fuzz::broken("a release that is not newer");
    if (r.artifact.filetype != format || r.artifact.platform != "linux" || r.artifact.arch != "amd64")
      rv::fuzz::broken("a release for another installation");
    if (r.artifact.filename.empty() || r.artifact.filename.find('/') != std::string::npos ||
        r.artifact.filename == "." || r.artifact.filename == "..")
      rv::fuzz::broken("a release file name that is not a plain name");
    if (r.artifact.size <= 0 || r.artifact.size > kMaxArtifactBytes) rv::fuzz::broken("a release size out of bounds");
  }
  return 0;
}
