// The installation receipt, install-receipt.json beside the executable: the
// installed version and the SHA-256 of every installed file. The packaging
// step writes it (buildInstallReceipt, through the reelvane-receipt tool) and
// the update engine checks an installation against it
// (verifyInstalledReceipt); both live here so they cannot drift apart.
//
// Any thread; nothing here keeps state.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace rv::update {

inline constexpr std::string_view kReceiptFileName = "install-receipt.json";
inline constexpr int kReceiptSchema = 1;
// Receipts larger than this are not read.
inline constexpr size_t kReceiptMaxBytes = 16u << 20;

// The receipt of the installation folder dir: schema 1, version, and every
// regular file below dir (paths relative to it, "/"-separated, sorted) with
// its lower-case SHA-256; the receipt itself is left out. Symbolic links are
// not installed files and are skipped; any other entry that is neither a
// folder nor a regular file fails. Two-space indent and a final newline.
[[nodiscard]] Result<std::string> buildInstallReceipt(const std::string& dir, std::string_view version);

// Checks the installation in dir against its receipt: the receipt must be
// schema 1, name version, and list exeName; every listed path must be a plain
// relative path, its digest 64 hex digits, and the file regular with exactly
// that digest. The first failure is returned with its fixed text.
[[nodiscard]] Result<void> verifyInstalledReceipt(const std::string& dir, std::string_view exeName,
                                                  std::string_view version);

}  // namespace rv::update
