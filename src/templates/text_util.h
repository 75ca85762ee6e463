// UTF-8 helpers shared by validation and drawing: code points, white space
// with Unicode's rules, and splitting into words. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rv::templates {

// The code points of s. A byte that does not start a valid UTF-8 sequence
// decodes as U+FFFD on its own, so every byte is accounted for.
std::vector<char32_t> decodeUtf8(std::string_view s);
// A code point with the offset of its first byte in the text it came from.
struct CodePoint {
  char32_t c;
  uint32_t offset;
};
// As decodeUtf8, with each code point's byte offset.
std::vector<CodePoint> decodeUtf8WithOffsets(std::string_view s);
// Number of code points, counted as decodeUtf8 counts them.
size_t countCodePoints(std::string_view s);
// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool isSpace(char32_t c);
// The words of s: maximal runs of non-space code points. Leading and trailing
// white space produce no words.
std::vector<std::string> splitWords(std::string_view s);
// A word of a caption as it is drawn and highlighted: a white-space word,
// or a dictionary word of a run of text written without spaces (Chinese,
// Japanese, Thai, Lao, Khmer, Burmese), which follows the previous word
// with no space between them.
struct CaptionWord {
  std::string text;
  bool noSpaceBefore = false;  // written straight after the previous word
  bool newLine = false;        // starts a new line (a line feed before it)
};
// The caption words of s: its white-space words, each one that holds
// characters of a script written without spaces cut at the word boundaries
// of ICU's word break iterator (its dictionaries); punctuation stays with
// the word before it. Line feeds mark the next word `newLine` (blank lines
// are dropped); the first word never is.
std::vector<CaptionWord> captionWords(std::string_view s);
// Dictionary words of one white-space word (the whole word when it has no
// character of a script written without spaces).
std::vector<std::string> segmentWord(std::string_view word);

// Byte offsets strictly inside s (at code point starts) where the Unicode
// line-breaking rules allow a line to end: between ideographs and kana, at
// Thai, Lao, Khmer and Burmese word boundaries (ICU's dictionaries), after a
// hyphen, never inside a grapheme such as an emoji sequence.
std::vector<size_t> lineBreakOpportunities(std::string_view s);

// Byte offsets strictly inside s between its graphemes (user-perceived
// characters: a letter with its marks, an emoji sequence), where a word
// that must be broken anywhere may be cut.
std::vector<size_t> graphemeBoundaries(std::string_view s);

}  // namespace rv::templates
