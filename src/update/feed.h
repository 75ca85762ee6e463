// The signed update feed: parsing, the canonical statement a signature covers,
// Ed25519 signing and verification, version comparison and the choice of the
// one artifact this installation may act on.
//
// The feed document (JSON, at most kMaxFeedBytes) names a version and a list
// of artifacts. Every artifact carries an Ed25519 signature over
// canonicalStatement(): a fixed magic line followed by every field the
// program acts on (name, channel, version, expiry, platform, arch, filetype,
// filename, size, digest algorithm and digest), each length-prefixed, so a
// signed artifact cannot be relabelled as another version, channel, platform
// or format, nor renamed, nor resized, nor served after its expiry (an old
// feed replayed to keep an installation from hearing of newer releases).
// Only "sha256" digests and "ed25519" signatures are accepted;
// selectRelease returns only verified fields.
//
// Any thread; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace rv::update {

inline constexpr size_t kMaxFeedBytes = 1u << 20;
// No artifact may be larger than this, whatever its signed size says.
inline constexpr int64_t kMaxArtifactBytes = int64_t{2} << 30;
inline constexpr std::string_view kStatementMagic = "reelvane-update-statement-v2";
inline constexpr int kFeedSchemaVersion = 1;
// The release channel this build follows.
inline constexpr std::string_view kUpdateChannel = "stable";

struct Artifact {
  std::string url;
  std::string filename;
  std::string filetype;  // the installation format it is for: "deb", "portable"
  int64_t size = 0;
  std::string platform;  // "linux"
  std::string arch;      // "amd64"
  std::string digestAlgo;
  std::string digest;  // lower-case hex
  std::string signatureAlgo;
  std::string signature;  // base64 of the 64-byte signature
};

struct Feed {
  int schemaVersion = 0;
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::string publishedAt;
  // The signed end of the feed's validity, "YYYY-MM-DDTHH:MM:SSZ" (UTC).
  std::string expiresAt;
  std::vector<Artifact> artifacts;
};

// A release that passed selectRelease: every field is covered by a verified
// signature (notes excepted, which are only ever shown as plain text).
struct Release {
  std::string name;
  std::string channel;
  std::string version;
  std::string notes;
  std::string expiresAt;
  Artifact artifact;
};

// What the running installation is.
// How this program is installed, which decides its feed document, artifact
// and installation: a .deb, or the portable archive's folder.
enum class InstallFormat { Deb, Portable };
// The word the feed (filetype, document name) and the helper's request use:
// "deb", "portable".
std::string_view formatName(InstallFormat format);
// The format a word names; nullopt for any other word.
std::optional<InstallFormat> parseInstallFormat(std::string_view word);

struct Target {
  std::string name;      // "Reelvane"
  std::string version;   // the running version
  std::string platform;  // "linux"
  std::string arch;      // "amd64"
  std::string format;    // "deb", "portable"
  std::string channel{kUpdateChannel};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Strict parse: the required fields with their types, nothing over the caps.
[[nodiscard]] Result<Feed> parseFeed(std::string_view body);

// "YYYY-MM-DDTHH:MM:SSZ" to a time, and back; nothing else is read.
[[nodiscard]] Result<std::chrono::system_clock::time_point> parseUtcTimestamp(std::string_view text);
std::string formatUtcTimestamp(std::chrono::system_clock::time_point t);

// Fails with "update feed: the signed feed expired at T" once now has
// reached expiresAt (or when it is not a timestamp).
[[nodiscard]] Result<void> checkNotExpired(std::string_view expiresAt, std::chrono::system_clock::time_point now);

// The exact bytes an artifact's signature covers.
std::string canonicalStatement(const Feed& feed, const Artifact& artifact);

// Numeric dotted versions ("0.4.53"): 1 to 4 parts, digits only, each at most
// 9 digits. Negative, zero or positive like a <=> b.
[[nodiscard]] Result<int> compareVersions(std::string_view a, std::string_view b);

// Ed25519 over message. The public key is a PEM SubjectPublicKeyInfo block,
// the private key a PEM PKCS#8 block; signatures travel as base64.
[[nodiscard]] Result<void> verifySignature(std::string_view publicKeyPem, std::string_view message,
                                           std::string_view signatureBase64);
[[nodiscard]] Result<std::string> signStatement(std::string_view privateKeyPem, std::string_view message);
// The PEM public key that belongs to a PEM private key.
[[nodiscard]] Result<std::string> publicKeyOf(std::string_view privateKeyPem);
// A new key pair: {private PKCS#8 PEM, public SPKI PEM}.
[[nodiscard]] Result<std::pair<std::string, std::string>> generateKeyPair();

// The artifact for the target, verified: the feed's name and channel must be
// the target's, the feed must not have expired at the target's now, exactly one artifact may match platform, arch and format, its
// algorithms must be sha256/ed25519, its size within (0, kMaxArtifactBytes],
// its digest 64 hex digits, its filename a plain name, its address https,
// and its signature must verify. A feed whose version is not strictly newer
// than the running one yields no release (std::nullopt) once verified.
[[nodiscard]] Result<std::optional<Release>> selectRelease(const Feed& feed, const Target& target,
                                                           std::string_view publicKeyPem);

}  // namespace rv::update
