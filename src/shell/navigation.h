// What the window does with a navigation the page asks for. Pure: the GTK
// shell asks, this answers; no GTK here.
#pragma once

#include <string_view>

namespace rv::shell {

enum class NavigationAction {
  Allow,        // load it in the app's own view
  Ignore,       // do nothing
  OpenOutside,  // hand it to the desktop (the system browser)
};

enum class NavigationKind {
  Load,       // a load the page did not start by a link (the first load, a reload)
  LinkClick,  // the user followed a link in the page
  NewWindow,  // a link with a target, or window.open
};

// `appOrigin` is "scheme://host:port" of the app's own server. The app's view
// only ever shows its own page "/": loads of "/" are allowed, any other
// address of the app's own origin and every new window on it are ignored, and http/https addresses elsewhere open outside. Any other scheme
// (file:, data:, javascript:, custom handlers) is ignored rather than handed
// to whatever program claims it.
NavigationAction decideNavigation(std::string_view appOrigin, std::string_view target, NavigationKind kind);

}  // namespace rv::shell
