// The subtitle parser (templates::parseSubtitles) over SubRip and WebVTT
// alike: the input is a file as an editor or a transcription service writes
// it, read as both formats. Properties: no crash; a refusal names its line; a
// parsed file has cues, in start order, every word's time inside its cue and
// in order, and the frame ranges at 30 fps well-formed; the part of it a
// clip takes (cuesInSpan) lies in the clip. The bytes are also decoded as a
// file of unknown encoding would be.
#include <cmath>
#include <string>

#include "core/utf8.h"
#include "fuzz_support.h"
#include "templates/subtitles.h"

namespace {

using namespace rv::templates;

void check(std::string_view text, SubtitleFormat format) {
  auto cues = parseSubtitles(text, format);
  if (!cues) {
    if (!cues.error().message().starts_with("subtitle")) rv::fuzz::broken("a refusal not about the subtitles: " + cues.error().message());
    return;
  }
  if (cues->empty()) rv::fuzz::broken("a file without cues accepted");
  double lastStart = -1;
  for (const auto& c : *cues) {
    if (!std::isfinite(c.start) || !std::isfinite(c.end) || c.start < 0 || c.end < c.start)
      rv::fuzz::broken("a cue with a broken span");
    if (c.start < lastStart) rv::fuzz::broken("cues out of start order");
    lastStart = c.start;
    if (c.words.empty()) rv::fuzz::broken("a cue without words");
    double last = c.start;
    for (const auto& w : c.words) {
      if (w.text.empty()) rv::fuzz::broken("an empty word");
      if (!(w.start >= last - 1e-9 && w.start <= w.end + 1e-9 && w.end <= c.end + 1e-9))
        rv::fuzz::broken("a word timed outside its cue or out of order");
      last = w.start;
    }
    FrameRange f = framesOf(c.start, c.end, 30);
    if (f.first < 0 || f.last < f.first) rv::fuzz::broken("a broken frame range");
  }
  double end = subtitlesEnd(*cues);
  if (!(end >= cues->back().start)) rv::fuzz::broken("the end before the last cue");
  const double offset = cues->front().end / 2, duration = 5;
  for (const auto& c : cuesInSpan(*cues, offset, duration))
    if (!(c.end > 0 && c.start < duration)) rv::fuzz::broken("a cue outside the clip kept");
  crowdedAt(*cues, kMaxCueWords);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = rv::fuzz::text(data, size);
  check(text, SubtitleFormat::Srt);
  check(text, SubtitleFormat::WebVtt);
  if (auto decoded = decodeSubtitleBytes(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (rv::sanitizeUtf8(decoded->text) != decoded->text) rv::fuzz::broken("decoded text that is not UTF-8");
    check(decoded->text, SubtitleFormat::Srt);
  }
  return 0;
}
