// Changing the installed application and proving the result: the portable
// archive checker and extractor, the file-by-file replacement of a portable
// installation with a journal and roll-back, the .deb installation through
// the root-owned installer, and the plain file copy they share. The helper process calls these after the
// application has exited; start-up calls recoverInterruptedReplace.
//
// Any thread; nothing here keeps state beyond the files it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "core/version.h"
#include "update/feed.h"

namespace rv::update {

// Limits of a portable archive (a gzip-compressed tar with one top folder).
struct ArchiveLimits {
  int64_t maxEntries = 20'000;
  int64_t maxFileBytes = 1ll << 30;    // one file
  int64_t maxTotalBytes = 2ll << 30;   // all files together
};

// Copies the regular file source (not followed when it is a link) to dest,
// which must not exist yet, with the source's permission bits, flushed to
// disk. "not a regular file: %s" otherwise; the first error wins.
[[nodiscard]] Result<void> copyRegular(const std::string& source, const std::string& dest);

// Checks every entry of the archive before anything is written, then
// extracts the single top folder's contents into destDir (which must exist
// and be empty). Only regular files and folders inside one top folder, no
// absolute paths, no "..", no links of either kind, no devices, no setuid or
// setgid bits, sizes and entry counts within limits; any violation fails and
// nothing is extracted. Returns destDir.
[[nodiscard]] Result<std::string> extractPortableArchive(const Context& ctx, const std::string& archive,
                                                         const std::string& destDir,
                                                         const ArchiveLimits& limits = {});

// The payload folder must hold a non-empty regular exeName and nothing but
// folders and regular files.
[[nodiscard]] Result<void> validateBundle(const std::string& payload, std::string_view exeName);

// The staging folder replaceBundle makes inside the installation folder
// starts with this.
inline constexpr std::string_view kStagingPrefix = ".vossel-update-";

// Replaces the files of installDir with those of payload, one by one. The
// payload is first copied into a staging folder inside installDir and that
// copy is checked against its own receipt (version, exeName, every digest;
// every file must be listed). Then each old file is kept by a hard link in
// the staging folder before the new file is renamed over it (never a moment
// without a file at the target), and a journal in the staging folder records
// every step. On failure everything is rolled back; a roll-back that fails
// keeps the staging folder and says where. Files the payload lacks stay
// untouched.
// step (unset in the program; the tests' fault injection) is called at every
// step of replaceBundle and recoverInterruptedReplace with the step's name
// ("copy <rel>", "journal", "link <rel>", "rename <rel>", "restore <rel>",
// ...). An error it returns is what that step fails with; a hook may also
// end the process there.
using ReplaceStepHook = std::function<Result<void>(std::string_view step)>;
[[nodiscard]] Result<void> replaceBundle(const std::string& payload, const std::string& installDir,
                                         std::string_view exeName, std::string_view version,
                                         const ReplaceStepHook& step = {});

// Finishes or rolls back a replacement that was interrupted (a staging
// folder with a journal left in installDir). Called at start-up before
// anything else; nothing left over: success.
[[nodiscard]] Result<void> recoverInterruptedReplace(const std::string& installDir, const ReplaceStepHook& step = {});

// Where the .deb puts its root-owned installer (the polkit action names
// exactly this path).
inline constexpr std::string_view kDebInstallerPath = "/usr/lib/reelvane/reelvane-deb-installer";

// Installs a verified .deb through the root-owned installer (pkexec when
// elevate and not already root), which checks the package again in a
// root-only copy (the signed statement of release with its built-in key,
// the digest, the control fields) before dpkg -i. Output lines go to the log
// as "[Updater] setup: %s" and to setupLog. Only "deb" is supported here.
// The installer runs under ctx's deadline (it is also told the deadline, so
// a root process the caller cannot kill ends by itself).
//
// `with` empty (the program's, build::debInstaller()) is the shipped
// installer. The test programs name another (the build's
// reelvane-deb-installer-testing) with a dpkg root and key file, passed to it
// as --dpkg-root / --public-key-file. The shipped installer refuses both
// options, and the testing one refuses to run without a dpkg root, so neither
// can install into a real system by accident or with another key.
[[nodiscard]] Result<void> installPackage(const Context& ctx, InstallFormat format, const std::string& package,
                                          const Release& release, const std::string& installDir, bool elevate,
                                          const std::string& setupLog, const build::DebInstaller& with = {});

// What dpkg says about the reelvane package: its status line ("install ok
// installed", "install ok half-configured", ...) and version; both empty
// when dpkg does not know it. adminDir "" is the system's /var/lib/dpkg.
struct DebState {
  std::string status;
  std::string version;
  bool installed() const { return status == "install ok installed"; }
};
[[nodiscard]] Result<DebState> installedDebState(const Context& ctx, const std::string& adminDir = "");



}  // namespace rv::update
