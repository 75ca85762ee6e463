// Content Credentials: a signed C2PA manifest embedded in a media file, and
// the check of one.
//
//   credentials::Manifest m{...};
//   RV_CHECK(credentials::embed(path, m, identity, ctx));   // signs in place
//   RV_TRY(auto v, credentials::verify(path, ctx));         // v.status
//
// The exports and the provider output (src/provenance) embed through
// embedConfigured(), which uses the process-wide settings that the program
// sets once at start (configure()): whether to embed, and where the signing
// identity comes from.
//
// Threads: embed and verify keep no shared state and run on the caller's
// thread; configure/embedConfigured may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace rv::credentials {

// The IPTC digital source types the manifests use.
inline constexpr std::string_view kTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
inline constexpr std::string_view kCompositeWithTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";
inline constexpr std::string_view kComposite = "http://cv.iptc.org/newscodes/digitalsourcetype/composite";

// Shown in Settings beside the signing choice.
inline constexpr std::string_view kUnknownSignerNote =
    "Reelvane signs with a certificate it made for this computer, so other apps will show the signer as "
    "\"unknown signer\" unless you give your own certificate and key.";

// One input of the file being signed.
struct Ingredient {
  std::string path;    // the exact bytes used (an export's archived copy)
  std::string title;   // its name, e.g. source-1.png
  std::string sha256;  // lower-case hex of those bytes
};

struct Manifest {
  enum class Kind {
    Export,     // made by FFmpeg from the ingredients (c2pa.created, c2pa.placed, c2pa.transcoded)
    Generated,  // an AI provider's output saved as it came (c2pa.created)
  };
  Kind kind = Kind::Export;
  std::string title;      // the published file name
  bool ai = false;        // the receipt's AI-origin flag
  std::string aiOrigin;   // the receipt's ai_origin text
  std::string operation;  // the receipt's operation text
  std::string agent;      // who did the work: "FFmpeg", or the provider's label
  std::vector<Ingredient> ingredients;
  // A file that already carries content credentials (a provider's own) is
  // left as it is.
  bool keepExisting = false;
};

// A signing certificate chain (end entity first) and its private key, PEM.
struct Identity {
  std::string certificateChain;
  std::string privateKey;
};

// Makes a new identity for this installation: an ECDSA P-256 key and a
// certificate for it, issued by a certificate authority made only for it
// (the authority's key is discarded). `name` becomes the organisation.
[[nodiscard]] Result<Identity> makeInstallationIdentity(const std::string& name);
// Checks that a chain and key are PEM, that the key matches the first
// certificate and that it is a signing algorithm C2PA allows; returns the
// algorithm ("es256", "es384", "es512", "ps256", "ed25519").
[[nodiscard]] Result<std::string> checkIdentity(const Identity& id);

// "Organisation (common name)" of the first certificate of a PEM chain; ""
// when it cannot be read.
std::string certificateSubject(const std::string& chainPem);

// Signs `path` in place. An MP4 whose boxes run cleanly to its end gets the
// manifest as one more box after them, in one pass over the media (its own
// bytes, and so its fast-start layout, stay as they are; a failure or a
// context that ends cuts it back to them). Any other file is embedded into a
// copy next to it by the SDK, which then replaces it; a context that ends
// stops before the replacement. Nothing is synced: the caller syncs the file
// before publishing it.
[[nodiscard]] Result<void> embed(const std::string& path, const Manifest& manifest, const Identity& identity,
                                 const Context& ctx = Context::background());

// The process-wide settings for embedConfigured.
using IdentitySource = std::function<Result<Identity>()>;
struct Settings {
  std::function<bool()> enabled;  // read at every export (the Settings switch)
  IdentitySource identity;        // asked at every export that embeds
};
void configure(Settings settings);
// Embeds when configured and enabled; otherwise does nothing.
[[nodiscard]] Result<void> embedConfigured(const std::string& path, const Manifest& manifest,
                                           const Context& ctx = Context::background());

// What verify found in a file.
struct Verdict {
  enum class Status { Valid, Invalid, None };
  Status status = Status::None;
  std::string summary;  // one sentence for a person
  std::string signer;   // the certificate's organisation or common name
  std::string issuer;
  std::string time;     // signing time, when the signature has one
  std::string generator;
  std::string digitalSourceType;
  bool ai = false;
  std::vector<std::string> actions;
  struct Source {
    std::string title;
    std::string hash;
    bool hasCredentials = false;
    bool credentialsValid = true;
  };
  std::vector<Source> ingredients;
  std::vector<std::string> problems;  // validation failure codes and explanations
};
// Reads and validates the embedded manifest (signature, hashes of the
// file's bytes, ingredients). Fails only when the file cannot be read.
[[nodiscard]] Result<Verdict> verify(const std::string& path, const Context& ctx = Context::background());
// The verdict as JSON (the command line's --json and the bridge).
Json verdictToJson(const Verdict& v);
std::string_view statusName(Verdict::Status s);

// The MIME type the SDK is given for a path ("" when it cannot sign it).
std::string signableMimeType(const std::string& path);

}  // namespace rv::credentials
