// The per-user data directory: $XDG_CONFIG_HOME/reelvane when that is set and
// absolute, else ~/.config/reelvane. Nothing is created here. When no home
// directory can be found the result is the relative ".config/reelvane".
#pragma once

#include <string>

namespace rv {

std::string DataDir();
std::string homeDir();  // "" when unknown

}  // namespace rv
