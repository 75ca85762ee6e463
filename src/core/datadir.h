// The per-user data directory: $XDG_CONFIG_HOME/reelvane when that is set and
// absolute, else ~/.config/reelvane. Nothing is created here. When no home
// directory can be found the result is the relative ".config/reelvane".
#pragma once

#include <string>
#include <string_view>

namespace rv {

std::string DataDir();
std::string homeDir();  // "" when unknown
// The per-user cache directory: $XDG_CACHE_HOME/reelvane when that is set and
// absolute, else ~/.cache/reelvane ("" without a home). Nothing is created.
std::string CacheDir();

// The user's videos folder as xdg-user-dir VIDEOS tells it: XDG_VIDEOS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Videos. Nothing
// is created here.
std::string userVideosDir();
// The XDG_VIDEOS_DIR line of a user-dirs.dirs text: "$HOME/..." or an
// absolute path, in double quotes; "" when there is none (or it is not valid).
std::string videosDirFrom(std::string_view userDirs, const std::string& home);
// Where exports and renders go unless the user says otherwise: the videos
// folder + "Reelvane".
std::string defaultOutputDir();

}  // namespace rv
