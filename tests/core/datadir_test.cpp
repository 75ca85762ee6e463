/*
 * Feeds videosDirFrom short user-dirs texts with /home/u as the home folder and compares the path
 * it returns, where an empty string means that no usable line was found.
 */
#include "core/datadir.h"

#include <gtest/gtest.h>

namespace {

TEST(UserVideosDir, ReadsTheVideosLineOfUserDirs) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  // A usable value is quoted and either absolute or under $HOME. Leading spaces and a trailing
  // \r\n are tolerated, and a backslash escape is undone.
  const Case cases[] = {
      {"home relative", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/u/Videos"},
      {"translated, with spaces", "XDG_VIDEOS_DIR=\"$HOME/Mes vidéos\"\n", "/home/u/Mes vidéos"},
      {"absolute", "  XDG_VIDEOS_DIR=\"/data/films\"\r\n", "/data/films"},
      {"escaped quote", "XDG_VIDEOS_DIR=\"$HOME/a\\\"b\"", "/home/u/a\"b"},
      {"last line wins", "XDG_VIDEOS_DIR=\"$HOME/One\"\nXDG_VIDEOS_DIR=\"$HOME/Two\"\n", "/home/u/Two"},
      {"relative is not valid", "XDG_VIDEOS_DIR=\"Videos\"\n", ""},
      {"unquoted is not valid", "XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
      {"commented out", "#XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", ""},
      {"no line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", ""},
      {"the home folder itself", "XDG_VIDEOS_DIR=\"$HOME\"\n", "/home/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rv::videosDirFrom(c.text, "/home/u"), c.want);
  }
}

}  // namespace
