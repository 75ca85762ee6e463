/*
 * Works out per-user folders from the environment, the password database and the user-dirs.dirs
 * text, without creating them. An XDG variable counts only when it is an absolute path; otherwise
 * the folder is built from the home folder. The functions build on each other: the output folder
 * comes from the videos folder, which needs the home folder.
 */
#include "core/datadir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.h"

namespace rv {

// An empty HOME counts as unset and falls through to the password entry.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string CacheDir() {
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') return std::string(c) + "/reelvane";
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.cache/reelvane";
}

std::string videosDirFrom(std::string_view text, const std::string& home) {
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
  std::string found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    for (size_t i = 0; i < line.size(); ++i) {
      // A backslash gives the next character literally; one at the very end has nothing to escape
      // and is kept.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      value = home + value.substr(5);
    }
    // A line that fails a check is skipped without clearing found, so an earlier valid line still
    // counts.
    if (value.empty() || value.front() != '/') continue;
    found = value;  // the last valid line wins, as in xdg-user-dir
  }
  return found;
}

std::string userVideosDir() {
  namespace fs = std::filesystem;
  const std::string home = homeDir();
  const char* x = std::getenv("XDG_CONFIG_HOME");
  fs::path config = x && *x == '/' ? fs::path(x) : fs::path(home) / ".config";
  if (auto text = readFile((config / "user-dirs.dirs").string())) {
    std::string dir = videosDirFrom(*text, home);
    // xdg-user-dir answers the home folder itself when the entry is off; videos do not belong there.
    if (!dir.empty() && fs::path(dir).lexically_normal() != fs::path(home).lexically_normal()) return dir;
  }
  return (fs::path(home) / "Videos").string();
}

std::string defaultOutputDir() { return (std::filesystem::path(userVideosDir()) / "Reelvane").string(); }

std::string DataDir() {
  namespace fs = std::filesystem;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return (fs::path(x) / "reelvane").string();
  return (fs::path(homeDir()) / ".config" / "reelvane").string();
}

}  // namespace rv
