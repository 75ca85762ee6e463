// Placeholder until the installers land: every installation step fails.
#include "update/install.h"

namespace rv::update {
namespace {
// Shared by the failing functions below, so they all report one text and the code Unavailable,
// which lets a caller tell a missing feature from an installation that went wrong.
Error pending() { return Error("installation is not available in this build", ErrorCode::Unavailable); }
}  // namespace
Result<void> copyRegular(const std::string&, const std::string&) { return fail(pending()); }
Result<std::string> extractPortableArchive(const Context&, const std::string&, const std::string&, const ArchiveLimits&) {
  return fail(pending());
}
Result<void> validateBundle(const std::string&, std::string_view) { return fail(pending()); }
Result<void> replaceBundle(const std::string&, const std::string&, std::string_view, std::string_view) {
  return fail(pending());
}
// Succeeds because start-up calls this before anything else, and replaceBundle above makes no
// staging folder that would need recovering.
Result<void> recoverInterruptedReplace(const std::string&) { return {}; }
Result<void> installPackage(const Context&, std::string_view, const std::string&, const Release&, const std::string&,
                            bool, const std::string&) {
  return fail(pending());
}
// Fails instead of returning an empty DebState, which would claim that dpkg does not know the
// package.
Result<DebState> installedDebState(const Context&, const std::string&) { return fail(pending()); }
Result<void> replaceAppImage(const std::string&, const std::string&) { return fail(pending()); }
void setReplaceStepHookForTesting(ReplaceStepHook) {}
}  // namespace rv::update
