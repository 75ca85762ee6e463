// UTF-8: the one decoder (one rune at a time, behind Go-style quoting and the
// text drawn into template videos), and text that came from outside (provider
// replies, tool output) on its way into an error, a log line or an event:
// invalid UTF-8 replaced, long text cut without splitting a character. Pure
// functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rv {

// Decodes the rune at the start of s into out; returns its length in bytes,
// or 0 when the bytes there are not valid UTF-8 (a bad lead or continuation
// byte, a truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF). s must not be empty.
size_t decodeUtf8Rune(std::string_view s, char32_t& out);

// s with every byte that does not belong to a valid UTF-8 sequence (stray
// continuation bytes, truncated or overlong sequences, surrogates, values past
// U+10FFFF) replaced by U+FFFD, one replacement per bad byte.
std::string sanitizeUtf8(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not end inside a
// valid multi-byte sequence. Invalid bytes count as one-byte characters.
std::string_view utf8Prefix(std::string_view s, size_t maxBytes);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r),
// as tool output is trimmed before it is shown.
std::string_view trimSpace(std::string_view s);

}  // namespace rv
