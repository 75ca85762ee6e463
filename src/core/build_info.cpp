// The build-info unit of the program and its tests: the version and the
// update settings exactly as the build was configured.
#include "core/build_settings.h"
#include "core/version.h"

namespace rv {

constinit const std::string_view kVersion = kBuiltVersion;

namespace build {
std::string_view updateFeedURL() { return kBuiltFeedURL; }
std::string_view updatePublicKey() { return kBuiltPublicKey; }
std::string_view installFormat() { return {}; }
}  // namespace build

}  // namespace rv
