/*
 * Runs a table of link targets through decideNavigation, all against one fixed app address, and
 * compares each answer with the action written beside it. A row joins the target with the kind of
 * navigation, because the answer depends on both: the app's own root page is allowed for Load and
 * LinkClick but ignored for NewWindow.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace rv::shell {
namespace {

struct Case {
  const char* target;
  NavigationKind kind;
  NavigationAction expected;
};

// Has no trailing slash, so the first two rows show that the root page is recognised with the
// slash and without it.
constexpr const char* kApp = "http://127.0.0.1:43117";

TEST(Navigation, KeepsTheAppViewOnItsOwnPageAndHandsOutsideLinksToTheDesktop) {
  using enum NavigationAction;
  const Case cases[] = {
      {"http://127.0.0.1:43117/", NavigationKind::Load, Allow},
      {"http://127.0.0.1:43117", NavigationKind::Load, Allow},
      {"http://127.0.0.1:43117/?x=1#top", NavigationKind::LinkClick, Allow},
      {"HTTP://127.0.0.1:43117/", NavigationKind::Load, Allow},
      // Same origin, another page: the app would be navigated away.
      {"http://127.0.0.1:43117/legal/index.html", NavigationKind::LinkClick, Ignore},
      {"http://127.0.0.1:43117/_media/?path=/x.mp4", NavigationKind::Load, Ignore},
      {"http://127.0.0.1:43117/", NavigationKind::NewWindow, Ignore},
      // Another port or host is another origin.
      {"http://127.0.0.1:8080/", NavigationKind::LinkClick, OpenOutside},
      {"http://localhost:43117/", NavigationKind::LinkClick, OpenOutside},
      {"https://ffmpeg.org/download.html#build-linux", NavigationKind::NewWindow, OpenOutside},
      {"https://ffmpeg.org/", NavigationKind::LinkClick, OpenOutside},
      {"http://user@127.0.0.1:43117.evil.example/", NavigationKind::LinkClick, OpenOutside},
      // Never handed to whatever program claims the scheme.
      {"file:///etc/passwd", NavigationKind::LinkClick, Ignore},
      {"javascript:alert(1)", NavigationKind::LinkClick, Ignore},
      {"data:text/html,hi", NavigationKind::NewWindow, Ignore},
      {"vscode://open?x", NavigationKind::LinkClick, Ignore},
      {"about:blank", NavigationKind::Load, Ignore},
      {"https:no-authority", NavigationKind::LinkClick, Ignore},
      {"", NavigationKind::Load, Ignore},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the target is printed because the
    // compared actions alone do not tell which row failed.
    EXPECT_EQ(decideNavigation(kApp, c.target, c.kind), c.expected) << c.target;
  }
}

}  // namespace
}  // namespace rv::shell
