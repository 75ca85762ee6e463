/*
 * Records a folder tree as a JSON list of SHA-256 digests and later checks a tree against that
 * list. Building walks the tree into a sorted map, so the same files and version give the same
 * text. Checking goes from the receipt to the disk: the header fields first, then each listed path
 * is vetted, opened and hashed, stopping at the first failure. Files on disk that the receipt does
 * not list go unnoticed here; a caller that must refuse them compares the lists itself, as
 * replaceBundle does for its staged copy.
 */
#include "update/receipt.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "core/hash.h"
#include "core/goformat.h"
#include "core/json.h"

namespace rv::update {

namespace fs = std::filesystem;

namespace {

// Compares only the part before the first dot, in upper case: "nul.tar.gz" becomes "NUL" and is
// refused, as is "com1.txt", while "COM0" and "COM10" pass.
bool isReservedDeviceName(std::string_view element) {
  // The receipt format is shared with the Windows build, where these names
  // open devices whatever their extension.
  std::string base(element.substr(0, element.find('.')));
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), base) != plain.end()) return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

// A local relative path: not empty, not absolute, no "..", no backslash
// volume or separator tricks, no reserved device name, no colon.
bool isLocalRelativePath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find(':') != std::string_view::npos ||
      p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  // For "a/b" the elements start at 0 and 2, then start becomes 4, past the size of 3, and the
  // loop ends. Empty and "." elements pass, since neither leads out of the folder.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(start, end - start);
    if (element == ".." || isReservedDeviceName(element)) return false;
    start = end + 1;
  }
  return true;
}

// Checks the form only: upper-case digits pass here, but the later comparison with the computed
// digest is exact.
bool isHexDigest(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

Result<std::string> buildInstallReceipt(const std::string& dir, std::string_view version) {
  std::map<std::string, std::string> files;  // sorted by path
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return fail(Error(fmt::format("open {}: {}", dir, ec.message())));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error(fmt::format("walk {}: {}", dir, ec.message())));
    const fs::directory_entry& entry = *it;
    // Looks at the entry itself; a status that followed links would make a link to a file look
    // like a regular file and get it listed.
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return fail(Error(fmt::format("stat {}: {}", entry.path().string(), ec.message())));
    std::string rel = entry.path().lexically_relative(dir).generic_string();
    if (fs::is_symlink(st) || fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return failf("unsupported installation entry: {}", rel);
    // A receipt cannot hold its own digest, and one left from an earlier run must not be listed
    // either.
    if (rel == kReceiptFileName) continue;
    RV_TRY(std::string digest, sha256File(entry.path().string()));
    files[rel] = digest;
  }
  Json receipt = Json::object();
  receipt["schema"] = kReceiptSchema;
  receipt["version"] = std::string(version);
  Json listed = Json::object();
  for (const auto& [path, digest] : files) listed[path] = digest;
  receipt["files"] = std::move(listed);
  return dumpJson(receipt, 2) + "\n";
}

Result<void> verifyInstalledReceipt(const std::string& dir, std::string_view exeName, std::string_view version) {
  std::string receiptPath = (fs::path(dir) / kReceiptFileName).string();
  std::ifstream in(receiptPath, std::ios::binary);
  if (!in) return fail(errnoError("open " + receiptPath, errno));
  // The buffer bounds the read: gcount trims it for a shorter file, and whatever a longer file
  // holds past the limit is never parsed.
  std::string text(kReceiptMaxBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));

  auto parsed = parseJson(text, kReceiptMaxBytes);
  if (!parsed) return failf("decode {}: {}", receiptPath, parsed.error().message());
  const Json& receipt = *parsed;
  // Tests each field's presence and type before reading its value, so a malformed receipt gives
  // the error below. Because exeName must be listed, the loop further down is certain to hash the
  // executable.
  auto describesRelease = [&] {
    if (!receipt.is_object()) return false;
    auto schema = receipt.find("schema");
    auto ver = receipt.find("version");
    auto files = receipt.find("files");
    if (schema == receipt.end() || !schema->is_number_integer() || schema->get<long long>() != kReceiptSchema)
      return false;
    if (ver == receipt.end() || !ver->is_string() || ver->get<std::string>() != version) return false;
    if (files == receipt.end() || !files->is_object()) return false;
    auto exe = files->find(std::string(exeName));
    return exe != files->end() && exe->is_string() && !exe->get<std::string>().empty();
  };
  if (!describesRelease()) return failf("installation receipt does not describe {} version {}", exeName, version);

  for (const auto& [rel, value] : receipt["files"].items()) {
    // Must come before the join below, because joining an absolute path would discard dir and ".."
    // could climb out of it.
    if (!isLocalRelativePath(rel)) return failf("invalid installed file path: {}", goQuote(rel));
    // A value that is not a string becomes empty and so fails the digest check.
    std::string digest = value.is_string() ? value.get<std::string>() : std::string();
    if (!isHexDigest(digest)) return failf("invalid installed checksum for {}", rel);
    std::string path = (fs::path(dir) / rel).string();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(errnoError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return failf("installed file is not regular: {}", rel);
    RV_TRY(std::string actual, sha256File(path));
    if (actual != digest) return failf("installed checksum mismatch: {}", rel);
  }
  return {};
}

}  // namespace rv::update
