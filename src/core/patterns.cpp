#include "core/patterns.h"

namespace rv {

namespace {
// Built during static initialisation; a pattern that fails to compile throws
// there and stops the process, which is what a programming error should do.
const std::regex g_outputName(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\.mp4$)");
const std::regex g_colour(R"(^#[0-9A-Fa-f]{6}$)");
}  // namespace

const std::regex& templateOutputNamePattern() { return g_outputName; }
const std::regex& colourPattern() { return g_colour; }

}  // namespace rv
