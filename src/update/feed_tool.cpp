// The maker's update tool (not shipped):
//   reelvane-feed keygen PRIVATE.pem PUBLIC.pem
//       a new Ed25519 key pair; the private key file is written 0600 and must
//       never be committed.
//   reelvane-feed sign --version V --base-url URL [--channel C] [--notes-file F]
//                      [--name N] [--valid-days D] [--expires-at T] --out DIR PACKAGE...
//       writes DIR/linux-amd64-<format>.json for every package (.deb: deb,
//       .tar.gz: portable), each artifact signed over its canonical statement.
//       The feed expires D days from now (default 30; the feed must be signed
//       again before then), or at T ("YYYY-MM-DDTHH:MM:SSZ").
//       The private key comes from REELVANE_UPDATE_PRIVATE_KEY (PEM text) or
//       the file named by REELVANE_UPDATE_PRIVATE_KEY_FILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "update/feed.h"

using namespace rv;
using namespace rv::update;

namespace {

// Returns the exit status, so a caller can report and leave with a single return.
int die(const std::string& msg) {
  std::fprintf(stderr, "reelvane-feed: %s\n", msg.c_str());
  return 1;
}

// The private path is tested before either file is written, so an existing key stays as it is. The
// private key goes out first; if the public file then fails, the private one remains and a second
// run with the same path is refused.
int keygen(const std::string& privPath, const std::string& pubPath) {
  auto pair = generateKeyPair();
  if (!pair) return die(pair.error().message());
  if (std::filesystem::exists(privPath)) return die(privPath + " exists; not overwriting a key");
  if (auto r = writeFileAtomic(privPath, pair->first, 0600); !r) return die(r.error().message());
  if (auto r = writeFileAtomic(pubPath, pair->second, 0644); !r) return die(r.error().message());
  std::printf("public key (the REELVANE_UPDATE_PUBLIC_KEY build setting):\n%s", pair->second.c_str());
  return 0;
}

// Options, expiry, key source and notes are settled before the loop, so a mistake there leaves no
// document behind. The loop finishes one package before it starts the next, so an error in the
// second leaves the first one's document in place.
int sign(int argc, char** argv) {
  std::string version, base, channel(kUpdateChannel), notesFile, name = "Reelvane", out, validDays = "30", expiresAt;
  std::vector<std::string> packages;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Steps the loop's own i past the value, so the value is not taken for a package. Whatever
    // follows is accepted as it stands: "--name --out" sets the name to "--out".
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--version") ok = value(version);
    else if (a == "--base-url") ok = value(base);
    else if (a == "--channel") ok = value(channel);
    else if (a == "--notes-file") ok = value(notesFile);
    else if (a == "--name") ok = value(name);
    else if (a == "--out") ok = value(out);
    else if (a == "--valid-days") ok = value(validDays);
    else if (a == "--expires-at") ok = value(expiresAt);
    else if (a.starts_with("--")) return die("unknown option " + a);
    else packages.push_back(a);
    // ok is false just when the option was the last argument.
    if (!ok) return die(a + " needs a value");
  }
  if (version.empty() || base.empty() || out.empty() || packages.empty())
    return die("usage: sign --version V --base-url URL --out DIR PACKAGE...");
  // Only success matters here. selectRelease uses the same parser, so a version that installations
  // would refuse is caught before signing.
  if (!compareVersions(version, "0")) return die("not a numeric dotted version: " + version);
  if (!base.starts_with("https://")) return die("--base-url must be an https address");
  // An explicit --expires-at wins, and --valid-days is then not even checked.
  if (expiresAt.empty()) {
    char* end = nullptr;
    long days = std::strtol(validDays.c_str(), &end, 10);
    // A nonzero *end rejects trailing text such as "30d". A number too large for long comes back
    // as the type's limit, which is outside the range too.
    if (validDays.empty() || !end || *end || days < 1 || days > 366) return die("--valid-days must be from 1 to 366");
    // Each day is 24 hours, so the default of 30 adds 720 hours to now.
    expiresAt = formatUtcTimestamp(std::chrono::system_clock::now() + std::chrono::hours(24) * days);
  } else if (!parseUtcTimestamp(expiresAt)) {
    return die("--expires-at must read YYYY-MM-DDTHH:MM:SSZ");
  }
  std::string key;
  // An empty variable counts as unset, and the key text wins over the key file when both are set.
  if (const char* k = std::getenv("REELVANE_UPDATE_PRIVATE_KEY"); k && *k) key = k;
  else if (const char* f = std::getenv("REELVANE_UPDATE_PRIVATE_KEY_FILE"); f && *f) {
    auto text = readFile(f);
    if (!text) return die(text.error().message());
    key = *text;
  } else return die("set REELVANE_UPDATE_PRIVATE_KEY or REELVANE_UPDATE_PRIVATE_KEY_FILE");
  std::string notes;
  if (!notesFile.empty()) {
    auto text = readFile(notesFile);
    if (!text) return die(text.error().message());
    notes = *text;
  }
  // The url adds its own slash, so a base ending in "/dl/" gives the same result as one ending in
  // "/dl".
  if (!base.empty() && base.back() == '/') base.pop_back();
  for (const std::string& pkg : packages) {
    std::string file = std::filesystem::path(pkg).filename().string();
    // These words must stay the ones formatName gives, because selectRelease compares filetype
    // with the target's format as text.
    std::string format = file.ends_with(".deb") ? "deb" : file.ends_with(".tar.gz") ? "portable" : "";
    if (format.empty()) return die(pkg + ": neither a .deb nor a .tar.gz");
    auto digest = sha256File(pkg);
    if (!digest) return die(digest.error().message());
    // Each package gets its own feed with a single artifact. The feed fields are set before
    // signing because the statement reads them along with the artifact's.
    Feed feed;
    feed.schemaVersion = kFeedSchemaVersion;
    feed.version = version;
    feed.channel = channel;
    feed.name = name;
    feed.notes = notes;
    feed.expiresAt = expiresAt;
    Artifact a;
    a.url = base + "/" + file;
    a.filename = file;
    a.filetype = format;
    a.size = static_cast<int64_t>(std::filesystem::file_size(pkg));
    a.platform = "linux";
    a.arch = "amd64";
    a.digestAlgo = "sha256";
    a.digest = *digest;
    a.signatureAlgo = "ed25519";
    // Must follow the assignments above: a covered field changed after this point no longer
    // matches the signature. The signature is not part of the statement, so it can be set last.
    auto sig = signStatement(key, canonicalStatement(feed, a));
    if (!sig) return die(sig.error().message());
    a.signature = *sig;
    // The covered fields go out with the values just signed. publishedAt is empty, which parseFeed
    // accepts, and metadata is a member parseFeed does not read.
    Json doc = {{"schemaVersion", feed.schemaVersion}, {"version", version}, {"channel", channel},
                {"name", name}, {"notes", notes}, {"publishedAt", ""}, {"expiresAt", expiresAt},
                {"artifacts", Json::array({{{"url", a.url}, {"filename", a.filename}, {"filetype", a.filetype},
                                            {"size", a.size}, {"platform", a.platform}, {"arch", a.arch},
                                            {"digestAlgo", a.digestAlgo}, {"digest", a.digest},
                                            {"signatureAlgo", a.signatureAlgo}, {"signature", a.signature}}})},
                {"metadata", Json::object()}};
    // The name depends on the format alone, so give a run one package per format: a second .deb
    // would replace the first one's document.
    std::string path = out + "/linux-amd64-" + format + ".json";
    if (auto r = writeFileAtomic(path, dumpJson(doc, 2) + "\n", 0644); !r) return die(r.error().message());
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

}  // namespace

// keygen takes exactly two paths, while sign reads its own arguments from index 2 on. Anything
// else prints the usage and exits with 1.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 4) return keygen(argv[2], argv[3]);
  if (cmd == "sign") return sign(argc, argv);
  return die("usage: reelvane-feed keygen PRIVATE.pem PUBLIC.pem | sign --version V --base-url URL --out DIR PACKAGE...");
}
