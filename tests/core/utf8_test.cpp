/*
 * Checks three string helpers at byte level. sanitizeUtf8 swaps malformed bytes for U+FFFD,
 * utf8Prefix cuts to a byte limit without splitting a character, and trimSpace strips ASCII white
 * space from the ends.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(Utf8, SanitizeAndCut) {
  EXPECT_EQ(sanitizeUtf8("plain"), "plain");
  EXPECT_EQ(sanitizeUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(sanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitizeUtf8("\xC3"), "\xEF\xBF\xBD");                       // truncated
  EXPECT_EQ(sanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");       // overlong
  EXPECT_EQ(sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8Prefix("abc", 5), "abc");
  // The sign takes three bytes and only two are left after "ab", so all of it goes.
  EXPECT_EQ(utf8Prefix("ab\xE2\x82\xAC", 4), "ab");  // the euro sign does not fit
  EXPECT_EQ(utf8Prefix("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  // A malformed byte counts as a unit of its own, so the cut may fall between two of them.
  EXPECT_EQ(utf8Prefix("a\xFF\xFF", 2), "a\xFF");
}

}  // namespace
}  // namespace rv

namespace rv {
namespace {

TEST(TrimSpace, DropsAsciiWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"h264\n", "h264"},
      {"\n  ffmpeg version 5\nline two \r\n", "ffmpeg version 5\nline two"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII space counts
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << '"' << in << '"';
}

}  // namespace
}  // namespace rv
