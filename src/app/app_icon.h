// The application icon embedded in the program: the window icon, and the
// source of every icon size the packages install (packaging/icons/reelvane.png).
#pragma once

#include <string_view>

namespace rv::app {

// PNG bytes, 1024 x 1024 pixels, 8-bit RGBA; valid for the whole process.
std::string_view appIconPng();

}  // namespace rv::app
