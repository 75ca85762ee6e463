/*
 * Sorts a requested address by cutting it and the app's origin into scheme, authority and path and
 * comparing these as plain text. Nothing is stored, so the answer depends on the arguments alone,
 * and whatever matches no case is ignored.
 */
#include "shell/navigation.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace rv::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each byte is passed as unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Parts {
  std::string scheme;     // lower case
  std::string authority;  // lower case, without user info
  // Points into the string given to split(), which must outlive this.
  std::string_view path;  // up to '?' or '#'
};

// Splits "scheme://authority/path?query#fragment"; an address without "//"
// after the scheme has an empty authority.
Parts split(std::string_view url) {
  Parts p;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return p;
  p.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    p.authority = lower(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  p.path = rest.substr(0, rest.find_first_of("?#"));
  return p;
}

}  // namespace

NavigationAction decideNavigation(std::string_view appOrigin, std::string_view target, NavigationKind kind) {
  const Parts app = split(appOrigin);
  const Parts to = split(target);
  // Without the empty check, two addresses that both lack a host would count as the same origin.
  if (to.scheme == app.scheme && !to.authority.empty() && to.authority == app.authority) {
    if (kind == NavigationKind::NewWindow) return NavigationAction::Ignore;
    // Query and fragment are already cut off, so "/?a=1" is allowed just as "/" is.
    return to.path.empty() || to.path == "/" ? NavigationAction::Allow : NavigationAction::Ignore;
  }
  if ((to.scheme == "http" || to.scheme == "https") && !to.authority.empty()) return NavigationAction::OpenOutside;
  return NavigationAction::Ignore;
}

}  // namespace rv::shell
