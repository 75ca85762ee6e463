// The program's texts use Go's formatting verbs; these helpers produce the same
// text for the verbs that have no direct {fmt} equivalent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace rv {

// %q: a double-quoted string with Go escapes (\" \\ \n \t \xNN, \u for
// non-printable runes; printable UTF-8 is kept as is).
std::string goQuote(std::string_view s);
// %g / strconv.FormatFloat(v, 'g', -1, 64): the shortest text that round-trips.
std::string goFloat(double v);
// %t
inline std::string_view goBool(bool b) { return b ? "true" : "false"; }
// time.Duration.String(): "1m0s", "45s", "250ms", "1.5s", "0s".
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace rv
