/*
 * Turns a JSON feed into a Feed, picks the one Artifact that fits an installation and hands it on
 * as a Release once its signature holds. parseFeed checks shape and size limits and judges no
 * value beyond schemaVersion; selectRelease judges the rest, and it rebuilds the signed text with
 * canonicalStatement instead of taking it from the feed. A signer has to use the same
 * canonicalStatement, so a change to its fields, their order or their format breaks signatures
 * made earlier. The timestamp and version functions serve selectRelease and can also check a
 * feed's values before it is signed. Failures come back as Result values.
 */
#include "update/feed.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <memory>

#include "core/hash.h"
#include "core/json.h"
#include "core/utf8.h"
#include "net/http_client.h"

namespace rv::update {

namespace {

// These limits count bytes, not characters, and a value exactly at its limit still passes.
constexpr size_t kMaxFieldBytes = 4096;
constexpr size_t kMaxNotesBytes = 64u << 10;
constexpr size_t kMaxArtifacts = 64;

// A missing key, a value that is not a string and an over-long value are separate errors, each
// naming the key. An empty string passes, so a caller that needs content must check for it.
Result<std::string> stringField(const Json& obj, const char* key, size_t maxBytes = kMaxFieldBytes) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf("update feed: missing field \"{}\"", key);
  if (!it->is_string()) return failf("update feed: field \"{}\" must be a string", key);
  std::string s = it->get<std::string>();
  if (s.size() > maxBytes) return failf("update feed: field \"{}\" is too long", key);
  return s;
}

// Absent and null both read as an empty string, but a present value of another type still fails in
// stringField: a notes value of 5 is an error, not an empty note.
Result<std::string> optionalString(const Json& obj, const char* key, size_t maxBytes = kMaxFieldBytes) {
  if (!obj.contains(key) || obj[key].is_null()) return std::string();
  return stringField(obj, key, maxBytes);
}

// These deleters let unique_ptr own the OpenSSL objects, so an early return frees them too.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Lets through Ed25519 keys alone. Signing and verification both get their key here, so neither
// has to check its type again. The size limit also keeps the cast to int in range.
Result<Pkey> readKey(std::string_view pem, bool isPrivate) {
  if (pem.empty() || pem.size() > 8192) return fail("update key: not a PEM key", ErrorCode::Invalid);
  // A memory BIO made this way reads the caller's bytes in place, so pem must stay alive as long
  // as bio does.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("update key: out of memory");
  EVP_PKEY* k = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return fail(isPrivate ? "update key: not a PEM private key" : "update key: not a PEM public key",
                      ErrorCode::Invalid);
  // Owned before the type check, so a key of another type is freed on that return.
  Pkey key(k);
  if (EVP_PKEY_id(k) != EVP_PKEY_ED25519) return fail("update key: not an Ed25519 key", ErrorCode::Invalid);
  return key;
}

// No cipher and no passphrase are given, so a private key comes out as unencrypted PEM and its
// protection is up to whoever stores the text.
Result<std::string> pemOf(EVP_PKEY* key, bool isPrivate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  int ok = isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(bio.get(), key);
  if (!ok) return fail("update key: cannot write PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The buffer belongs to the BIO and goes with it, so the text is copied out by length before the
  // return.
  return std::string(data, static_cast<size_t>(n));
}

// True for an empty string as well, so selectRelease tests the length of 64 too. Upper case is
// refused: a digest compared as text would differ from the same digest in lower case.
bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Decides whether a feed's filename may be joined to a folder path. No slash is allowed, so the
// name cannot lead to another folder, and a leading dot or hyphen is refused, so it is neither a
// hidden file nor readable as a command option. "app_1.2+b.deb" passes; "../app.deb" and "-i.deb"
// do not.
bool plainFileName(std::string_view s) {
  if (s.empty() || s.size() > 255 || s == "." || s == ".." || s.front() == '.' || s.front() == '-') return false;
  // unsigned char keeps bytes above 127 from turning negative, which isalnum does not accept.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+')) return false;
  return true;
}

// Writes key=length:value and a newline, so the channel "stable" becomes channel=6:stable. The
// length counts bytes, so a value that itself holds a newline and text such as version=1:2 still
// reads as one value and cannot pass for a further field.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

}  // namespace

// Reads the members it knows and ignores others, so a feed may carry extras. The first problem
// ends the parse; a partly filled Feed is never returned.
Result<Feed> parseFeed(std::string_view body) {
  // Tested before parsing, so the limit also bounds the work the JSON parser can be given.
  if (body.size() > kMaxFeedBytes) return fail("update feed: larger than 1 MiB", ErrorCode::Invalid);
  auto parsed = parseJson(body);
  if (!parsed || !parsed->is_object()) return fail("update feed: not a JSON object", ErrorCode::Invalid);
  const Json& j = *parsed;
  Feed f;
  // The schema is settled first, so a feed of another schema gets this error and not one about a
  // missing field.
  auto sv = j.find("schemaVersion");
  if (sv == j.end() || !sv->is_number_integer() || sv->get<int64_t>() != kFeedSchemaVersion)
    return fail("update feed: unsupported schemaVersion", ErrorCode::Invalid);
  f.schemaVersion = kFeedSchemaVersion;
  RV_TRY(f.version, stringField(j, "version"));
  RV_TRY(f.channel, stringField(j, "channel"));
  RV_TRY(f.name, stringField(j, "name"));
  RV_TRY(f.notes, optionalString(j, "notes", kMaxNotesBytes));
  RV_TRY(f.publishedAt, optionalString(j, "publishedAt"));
  RV_TRY(f.expiresAt, stringField(j, "expiresAt"));
  auto arts = j.find("artifacts");
  if (arts == j.end() || !arts->is_array()) return fail("update feed: missing field \"artifacts\"", ErrorCode::Invalid);
  // An empty list passes here and fails later, when selectRelease finds no artifact.
  if (arts->size() > kMaxArtifacts) return fail("update feed: too many artifacts", ErrorCode::Invalid);
  for (const Json& a : *arts) {
    if (!a.is_object()) return fail("update feed: an artifact is not an object", ErrorCode::Invalid);
    Artifact art;
    RV_TRY(art.url, stringField(a, "url"));
    RV_TRY(art.filename, stringField(a, "filename"));
    RV_TRY(art.filetype, stringField(a, "filetype"));
    RV_TRY(art.platform, stringField(a, "platform"));
    RV_TRY(art.arch, stringField(a, "arch"));
    RV_TRY(art.digestAlgo, stringField(a, "digestAlgo"));
    RV_TRY(art.digest, stringField(a, "digest"));
    RV_TRY(art.signatureAlgo, stringField(a, "signatureAlgo"));
    RV_TRY(art.signature, stringField(a, "signature"));
    auto size = a.find("size");
    if (size == a.end() || !size->is_number_integer())
      return fail("update feed: artifact size must be an integer", ErrorCode::Invalid);
    // Zero and negative sizes get through here; selectRelease enforces the range.
    art.size = size->get<int64_t>();
    f.artifacts.push_back(std::move(art));
  }
  return f;
}

// Field order is part of the format: signer and verifier agree byte for byte because both call
// this. The url, notes and publishedAt are not in the text; size and digest are what tie the
// downloaded bytes to the signature.
std::string canonicalStatement(const Feed& feed, const Artifact& a) {
  std::string out(kStatementMagic);
  out += '\n';
  appendField(out, "name", feed.name);
  appendField(out, "channel", feed.channel);
  appendField(out, "version", feed.version);
  appendField(out, "expiresAt", feed.expiresAt);
  appendField(out, "platform", a.platform);
  appendField(out, "arch", a.arch);
  appendField(out, "filetype", a.filetype);
  appendField(out, "filename", a.filename);
  appendField(out, "size", std::to_string(a.size));
  appendField(out, "digestAlgo", a.digestAlgo);
  appendField(out, "digest", a.digest);
  return out;
}

Result<std::chrono::system_clock::time_point> parseUtcTimestamp(std::string_view text) {
  auto bad = [&] { return failf("invalid timestamp \"{}\"", sanitizeUtf8(utf8Prefix(text, 40))); };
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return bad();
  // Reads a number of fixed width and requires that all len characters are used: "1x" stops after
  // one character and fails. The positions are in range because the length of 20 was checked
  // first.
  auto number = [&](size_t pos, size_t len, int lo, int hi) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, v);
    if (ec != std::errc() || end != text.data() + pos + len || v < lo || v > hi) return std::nullopt;
    return v;
  };
  auto year = number(0, 4, 1970, 9999), month = number(5, 2, 1, 12), day = number(8, 2, 1, 31),
       hour = number(11, 2, 0, 23), minute = number(14, 2, 0, 59), second = number(17, 2, 0, 59);
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2025-03-09 is stored as 125, 2 and 9.
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm takes the fields as UTC, where mktime would apply the local zone. It also rewrites tm,
  // which the next check relies on: 2025-02-31 comes back as day 3, month 2. Years start at 1970,
  // so -1 can only mean failure.
  std::time_t t = timegm(&tm);
  // timegm normalises a 31st of February into March: that is no date.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != *day || tm.tm_mon != *month - 1) return bad();
  return std::chrono::system_clock::from_time_t(t);
}

// Fractions of a second are lost. A four-digit year gives 20 characters, the one length
// parseUtcTimestamp reads back.
std::string formatUtcTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<void> checkNotExpired(std::string_view expiresAt, std::chrono::system_clock::time_point now) {
  auto until = parseUtcTimestamp(expiresAt);
  if (!until) return failf("update feed: expiresAt: {}", until.error().message());
  // The end itself is already too late: with an end at 12:00:00, 11:59:59 passes and 12:00:00
  // fails.
  if (now >= *until) return failf("update feed: the signed feed expired at {}", expiresAt);
  return {};
}

// Parts are compared as numbers, not as text, so 0.10.0 is newer than 0.9.9. A malformed version
// on either side is an error and gives no order.
Result<int> compareVersions(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view v) -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> parts;
    size_t start = 0;
    while (true) {
      size_t dot = v.find('.', start);
      std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // The empty case covers "", "1..2" and "1." alike. Nine digits cannot overflow uint64_t.
      if (p.empty() || p.size() > 9) return failf("invalid version \"{}\"", sanitizeUtf8(utf8Prefix(v, 40)));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      // from_chars stops at the first character that is no digit, so for "2b" end falls short of
      // the part's end.
      if (ec != std::errc() || end != p.data() + p.size())
        return failf("invalid version \"{}\"", sanitizeUtf8(utf8Prefix(v, 40)));
      parts.push_back(n);
      if (parts.size() > 4) return failf("invalid version \"{}\"", sanitizeUtf8(utf8Prefix(v, 40)));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  RV_TRY(auto pa, parse(a));
  RV_TRY(auto pb, parse(b));
  // Missing parts count as zero: 1.2 becomes {1,2,0,0} and equals 1.2.0. With four entries on both
  // sides the vectors compare part by part, never by length.
  pa.resize(4, 0);
  pb.resize(4, 0);
  return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

Result<void> verifySignature(std::string_view publicKeyPem, std::string_view message, std::string_view signatureBase64) {
  RV_TRY(Pkey key, readKey(publicKeyPem, false));
  // 64 bytes take 88 base64 characters, so 128 leaves room and still stops long input before it is
  // decoded.
  if (signatureBase64.size() > 128) return fail("update feed: signature is malformed", ErrorCode::Invalid);
  auto sig = base64Decode(signatureBase64);
  if (!sig || sig->size() != 64) return fail("update feed: signature is malformed", ErrorCode::Invalid);
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL takes the whole message in
  // one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("update feed: cannot verify the signature");
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch gives 0 and other errors may give a negative number, so testing for anything but 1
  // keeps an error from counting as a match.
  if (ok != 1) return fail("update feed: signature does not verify", ErrorCode::Invalid);
  return {};
}

Result<std::string> signStatement(std::string_view privateKeyPem, std::string_view message) {
  RV_TRY(Pkey key, readKey(privateKeyPem, true));
  MdCtx ctx(EVP_MD_CTX_new());
  // len goes in as the room in sig and comes back as the number of bytes written.
  size_t len = 64;
  unsigned char sig[64];
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("update key: signing failed");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

Result<std::string> publicKeyOf(std::string_view privateKeyPem) {
  RV_TRY(Pkey key, readKey(privateKeyPem, true));
  return pemOf(key.get(), false);
}

Result<std::pair<std::string, std::string>> generateKeyPair() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) return fail("update key: key generation failed");
  Pkey key(raw);
  // Owned at once, so a failure to write either PEM still frees the key.
  RV_TRY(std::string priv, pemOf(key.get(), true));
  RV_TRY(std::string pub, pemOf(key.get(), false));
  return std::pair{std::move(priv), std::move(pub)};
}

// The feed's name and the artifact's form are checked first, then the signature, then channel,
// expiry and version order. An empty optional means a verified feed with nothing newer; a feed
// that fails a check is an error and never reads as "no update".
Result<std::optional<Release>> selectRelease(const Feed& feed, const Target& target, std::string_view publicKeyPem) {
  if (feed.name != target.name) return fail("update feed: the feed is for another application", ErrorCode::Invalid);
  const Artifact* chosen = nullptr;
  for (const Artifact& a : feed.artifacts) {
    if (a.platform != target.platform || a.arch != target.arch || a.filetype != target.format) continue;
    // Two matches are refused because nothing in the feed says which should win.
    if (chosen) return fail("update feed: more than one artifact for this installation", ErrorCode::Invalid);
    chosen = &a;
  }
  if (!chosen)
    return failf("update feed: no artifact for {}/{} {}", target.platform, target.arch, target.format);
  const Artifact& a = *chosen;
  if (a.digestAlgo != "sha256") return fail("update feed: unsupported digest algorithm", ErrorCode::Invalid);
  if (a.signatureAlgo != "ed25519") return fail("update feed: unsupported signature algorithm", ErrorCode::Invalid);
  if (a.digest.size() != 64 || !isLowerHex(a.digest)) return fail("update feed: malformed digest", ErrorCode::Invalid);
  if (a.size <= 0 || a.size > kMaxArtifactBytes) return fail("update feed: artifact size out of range", ErrorCode::Invalid);
  if (!plainFileName(a.filename)) return fail("update feed: artifact filename is not a plain name", ErrorCode::Invalid);
  auto parts = net::parseURL(a.url);
  if (!parts || parts->scheme != "https" || parts->host.empty())
    return fail("update feed: artifact address must use HTTPS", ErrorCode::Invalid);
  // Serves as a format check: the order is dropped, and a malformed version fails here before any
  // signature work.
  RV_TRY(int cmp, compareVersions(feed.version, "0"));
  (void)cmp;
  // Feed and artifact fields are verified as one text, so an artifact moved into a feed with
  // another version fails here.
  RV_CHECK(verifySignature(publicKeyPem, canonicalStatement(feed, a), a.signature));
  // Only now are the channel and the expiry the signer's.
  if (feed.channel != target.channel)
    return failf("update feed: the feed is for the \"{}\" channel, not \"{}\"",
                 sanitizeUtf8(utf8Prefix(feed.channel, 40)), target.channel);
  RV_CHECK(checkNotExpired(feed.expiresAt, target.now));
  RV_TRY(int newer, compareVersions(feed.version, target.version));
  // An equal or older version is a valid answer, not an error: with 1.2 running, a feed for 1.2.0
  // yields no release.
  if (newer <= 0) return std::optional<Release>();
  return std::optional<Release>(Release{feed.name, feed.channel, feed.version, feed.notes, feed.expiresAt, a});
}

// Any value but Deb gives "portable", so a new format needs its own case here and in
// parseInstallFormat.
std::string_view formatName(InstallFormat format) { return format == InstallFormat::Deb ? "deb" : "portable"; }

std::optional<InstallFormat> parseInstallFormat(std::string_view word) {
  if (word == "deb") return InstallFormat::Deb;
  if (word == "portable") return InstallFormat::Portable;
  return std::nullopt;
}

}  // namespace rv::update
