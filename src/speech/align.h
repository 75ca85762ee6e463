// "Align my text": the user's own script timed by the speech. The script's
// words are matched to the transcript's words in order (the fewest edits
// over words compared without case and punctuation); a matched word (or
// one the recogniser heard differently, in its place) takes its transcript
// word's times, and the words between two matches share the
// time between them evenly (before the first match from the transcript's
// first word, after the last match up to its last word). Pure; any thread.
#pragma once

#include <string>

#include "core/result.h"
#include "speech/transcript.h"

namespace rv::speech {

// A transcript with the script's words (one segment per line of the script)
// and the transcript's language, model and digest. A script without words,
// or a transcript without words, gives no words.
// Script words times transcript words at most (the table of the alignment).
inline constexpr size_t kMaxAlignCells = size_t(8) << 20;
[[nodiscard]] Result<Transcript> alignScript(const std::string& script, const Transcript& heard);

}  // namespace rv::speech
