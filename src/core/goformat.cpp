/*
 * Builds text for strings, floating-point numbers and durations in the notation Go uses. The three
 * functions do not call each other and keep nothing between calls; each assembles its result in a
 * local string. None has an error return: bytes that do not decode, NaN, infinities and negative
 * durations have a written form of their own.
 */
#include "core/goformat.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.h"

namespace rv {

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t cp = 0;
    size_t len = decodeUtf8Rune(s, cp);
    // A length of 0 means that no rune could be read here. Exactly one byte is then escaped and
    // dropped, so the loop moves forward on bad input and decoding resumes at the next byte.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, len);
    s.remove_prefix(len);
    // Each `continue` acts on the while loop, not the switch, so a rune escaped here does not
    // reach the raw append below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (cp >= 0x80 && cp < 0xA0) out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else out.append(raw);
  }
  out += '"';
  return out;
}

std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, then laid out as %g does
  // with Go's rule: exponent < -4 or >= the digit count (at least 21) uses e-notation.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) if (c != '.') digits += c;
  int eprec = static_cast<int>(digits.size());
  if (eprec > 21 || eprec < 1) eprec = 21;
  if (static_cast<int>(digits.size()) > eprec) eprec = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // Shortest digits of a double number at most 17, so the upper limit works out as 21: 1e20 is
  // written in full, 1e21 becomes 1e+21. At the lower end 0.0001 stays as it is and 0.00001
  // becomes 1e-05.
  if (exp < -4 || exp >= std::max<int>(eprec, 21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    // The digits carry an implied point after the first one, and exp says how far to move it.
    // Digits 15 give 0.0015 for exp -3 (two zeros put in front), 1500 for exp 3 (two zeros added)
    // and 1.5 for exp 0.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  std::string sign = neg ? "-" : "";
  // Writes v / unit as a decimal using integers only, so nothing is rounded. The remainder needs
  // its leading zeros back before the trailing ones go: 1050 with unit 1000 leaves 50, padded to
  // 050, trimmed to 05, giving 1.05.
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string whole = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return whole;
    std::string f = std::to_string(rest);
    std::string digits = std::to_string(unit).substr(1);
    f = std::string(digits.size() - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t totalSec = u / 1000000000;
  uint64_t subNs = u % 1000000000;
  uint64_t h = totalSec / 3600, m = (totalSec % 3600) / 60, s = totalSec % 60;
  // The seconds below a minute are joined with the sub-second part, so 90.5 s gives 1m and 30.5s.
  // Once a larger unit is present the smaller ones are written even when zero: one hour is 1h0m0s.
  std::string secText = frac(s * 1000000000 + subNs, 1000000000) + "s";
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secText;
  if (m > 0) return sign + std::to_string(m) + "m" + secText;
  return sign + secText;
}

}  // namespace rv
