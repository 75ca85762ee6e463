// The two faces embedded in the executable (see embedded_fonts.S.in and the
// folder's CMakeLists.txt): one sans-serif family, a regular and a bold face.
#pragma once

#include <cstdint>
#include <span>

namespace rv::templates {

std::span<const uint8_t> regularFontData();
std::span<const uint8_t> boldFontData();

}  // namespace rv::templates
