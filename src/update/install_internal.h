// Pieces the installation files share (install.cpp, archive.cpp,
// replace.cpp); not part of the subsystem's interface.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "update/install.h"

namespace rv::update::detail {

// Visits every entry below root (not root itself) in sorted pre-order with
// its "/"-separated relative path and lstat data; links are reported, never
// followed. fn's error ends the walk.
[[nodiscard]] Result<void> walkTree(const std::string& root,
                                    const std::function<Result<void>(const std::string& rel, const struct stat& st)>& fn);

// One step of replaceBundle: what the caller's hook says of it (nothing when unset).
[[nodiscard]] inline Result<void> replaceStep(const ReplaceStepHook& hook, std::string_view name) {
  if (!hook) return {};
  return hook(name);
}

// fsync of a folder by path or descriptor; the error reads "sync PATH: ...".
[[nodiscard]] Result<void> syncDir(const std::string& path);

}  // namespace rv::update::detail
