// The build-info unit of the program and its tests: the version and the
// update settings exactly as the build was configured. The update testbed
// defines the same symbols in tests/update/testbed/build_info.cpp instead, so
// this library's member is never linked into it; a symbol added here must be
// added there too (else the testbed's link fails with duplicates).
#include "core/build_settings.h"
#include "core/version.h"

namespace rv {

constinit const std::string_view kVersion = kBuiltVersion;

namespace build {
std::string_view updateFeedURL() { return kBuiltFeedURL; }
std::string_view updatePublicKey() { return kBuiltPublicKey; }
std::string_view installFormat() { return {}; }
ProviderTimes providerTimes() { return {}; }
DebInstaller debInstaller() { return {}; }
}  // namespace build

}  // namespace rv
