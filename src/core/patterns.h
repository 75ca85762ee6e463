// Regular expressions compiled once at start.
#pragma once

#include <regex>

namespace rv {

const std::regex& templateOutputNamePattern();  // ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\.mp4$
const std::regex& colourPattern();              // ^#[0-9A-Fa-f]{6}$

}  // namespace rv
