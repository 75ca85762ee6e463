#include "templates/subtitles.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/files.h"
#include "core/goformat.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace {

Error lineError(size_t line, std::string_view what) {
  return Error(fmt::format("subtitle line {}: {}", line, what), ErrorCode::Invalid);
}

std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  storage.clear();
  storage.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      storage.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      storage.push_back(text[i]);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view all = storage;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) {
      if (pos < all.size()) lines.push_back(all.substr(pos));
      break;
    }
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [H…:]MM:SS(,|.)mmm. SubRip needs the hours and a comma (a point is taken
// too); WebVTT has optional hours and a point. Hours may have any number of
// digits.
std::optional<double> parseTimestamp(std::string_view s, SubtitleFormat format) {
  size_t sep = s.find_last_of(format == SubtitleFormat::Srt ? ",." : ".");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view ms = s.substr(sep + 1), clock = s.substr(0, sep);
  if (ms.size() != 3 || !allDigits(ms)) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t colon = clock.find(':', pos);
    parts.push_back(clock.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() != 3 && !(parts.size() == 2 && format == SubtitleFormat::WebVtt)) return std::nullopt;
  double hours = 0;
  if (parts.size() == 3) {
    if (!allDigits(parts[0]) || parts[0].size() > 9) return std::nullopt;
    hours = std::stod(std::string(parts[0]));
  }
  std::string_view mm = parts[parts.size() - 2], ss = parts.back();
  if (mm.size() != 2 || ss.size() != 2 || !allDigits(mm) || !allDigits(ss)) return std::nullopt;
  int minutes = (mm[0] - '0') * 10 + (mm[1] - '0'), seconds = (ss[0] - '0') * 10 + (ss[1] - '0');
  if (minutes > 59 || seconds > 59) return std::nullopt;
  int millis = (ms[0] - '0') * 100 + (ms[1] - '0') * 10 + (ms[2] - '0');
  return hours * 3600 + minutes * 60 + seconds + millis / 1000.0;
}

struct Timing {
  double start = 0, end = 0;
};

Result<Timing> parseTiming(std::string_view line, size_t lineNo, SubtitleFormat format) {
  size_t arrow = line.find("-->");
  std::string_view left = trim(line.substr(0, arrow));
  std::string_view right = trim(line.substr(arrow + 3));
  std::string_view endText = right.substr(0, right.find_first_of(" \t"));  // cue settings follow
  auto start = parseTimestamp(left, format);
  if (!start) return fail(lineError(lineNo, fmt::format("malformed timestamp {}", goQuote(left))));
  auto end = parseTimestamp(endText, format);
  if (!end) return fail(lineError(lineNo, fmt::format("malformed timestamp {}", goQuote(endText))));
  if (*end < *start) return fail(lineError(lineNo, "cue ends before it starts"));
  return Timing{*start, *end};
}

// The replacement text of a character reference, or nullopt.
std::optional<std::string_view> reference(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"amp", "&"},   {"lt", "<"},       {"gt", ">"},       {"quot", "\""},
      {"apos", "'"},  {"nbsp", "\xC2\xA0"}, {"lrm", "\xE2\x80\x8E"}, {"rlm", "\xE2\x80\x8F"},
  };
  for (const auto& [n, v] : table)
    if (n == name) return v;
  return std::nullopt;
}

// A piece of cue text: words that start at `marker` (a WebVTT timestamp) or
// follow the previous piece.
struct Piece {
  std::optional<double> marker;
  std::string text;
};

// Removes the markup of a cue's text; WebVTT timestamp tags split it into pieces.
std::vector<Piece> stripMarkup(std::string_view text, SubtitleFormat format) {
  std::vector<Piece> pieces(1);
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '<') {
      size_t close = text.find('>', i + 1);
      std::string_view tag = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      if (format == SubtitleFormat::WebVtt)
        if (auto t = parseTimestamp(tag, SubtitleFormat::WebVtt)) pieces.push_back(Piece{*t, {}});
      if (close == std::string_view::npos) break;  // an unterminated tag runs to the end
      i = close + 1;
      continue;
    }
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\') {  // SSA overrides such as {\an8}
      size_t close = text.find('}', i);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '&') {
      size_t semi = text.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 6)
        if (auto r = reference(text.substr(i + 1, semi - i - 1))) {
          pieces.back().text.append(*r);
          i = semi + 1;
          continue;
        }
    }
    pieces.back().text.push_back(c);
    ++i;
  }
  return pieces;
}

// The cue's words, timed evenly within the spans its timestamps mark.
std::vector<SubtitleWord> timeWords(const std::vector<Piece>& pieces, double start, double end) {
  struct Span {
    double start;
    std::vector<std::string> words;
  };
  std::vector<Span> spans;
  double at = start;
  for (const auto& p : pieces) {
    if (p.marker) at = std::clamp(*p.marker, at, end);  // never before the previous one
    auto words = splitWords(p.text);
    if (words.empty()) continue;
    if (!spans.empty() && !p.marker) {
      spans.back().words.insert(spans.back().words.end(), words.begin(), words.end());
    } else {
      spans.push_back({at, std::move(words)});
    }
  }
  std::vector<SubtitleWord> out;
  for (size_t s = 0; s < spans.size(); ++s) {
    const double from = spans[s].start, to = s + 1 < spans.size() ? spans[s + 1].start : end;
    const size_t n = spans[s].words.size();
    for (size_t k = 0; k < n; ++k)
      out.push_back({spans[s].words[k], from + (to - from) * static_cast<double>(k) / static_cast<double>(n),
                     from + (to - from) * static_cast<double>(k + 1) / static_cast<double>(n)});
  }
  return out;
}

bool startsWithKeyword(std::string_view line, std::string_view word) {
  return line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

}  // namespace

SubtitleFormat subtitleFormatOf(std::string_view path) {
  std::string ext;
  if (auto dot = path.rfind('.'); dot != std::string_view::npos)
    for (char c : path.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return ext == ".vtt" ? SubtitleFormat::WebVtt : SubtitleFormat::Srt;
}

Result<std::vector<SubtitleCue>> parseSubtitles(std::string_view text, SubtitleFormat format) {
  std::string storage;
  const auto lines = splitLines(text, storage);
  const size_t n = lines.size();
  size_t i = 0;
  if (format == SubtitleFormat::WebVtt) {
    if (n == 0 || !(startsWithKeyword(lines[0], "WEBVTT")))
      return fail(lineError(1, "a WebVTT file must start with WEBVTT"));
    while (i < n && !blank(lines[i])) ++i;  // the header
  }

  std::vector<SubtitleCue> cues;
  size_t totalWords = 0;
  while (i < n) {
    if (blank(lines[i])) {
      ++i;
      continue;
    }
    size_t timing = i;
    const bool hasArrow = lines[i].find("-->") != std::string_view::npos;
    if (!hasArrow && format == SubtitleFormat::WebVtt &&
        (startsWithKeyword(lines[i], "NOTE") || startsWithKeyword(lines[i], "STYLE") ||
         startsWithKeyword(lines[i], "REGION"))) {
      while (i < n && !blank(lines[i])) ++i;
      continue;
    }
    if (!hasArrow) {
      // A cue number (SubRip) or identifier (WebVTT), then the timing.
      if (format == SubtitleFormat::Srt && !allDigits(trim(lines[i])))
        return fail(lineError(i + 1, "expected a cue number or a timing (start --> end)"));
      timing = i + 1;
      if (timing >= n || lines[timing].find("-->") == std::string_view::npos)
        return fail(lineError(std::min(timing, n - 1) + 1, "expected a timing (start --> end)"));
    }
    RV_TRY(Timing t, parseTiming(lines[timing], timing + 1, format));
    std::string body;
    i = timing + 1;
    for (; i < n && !blank(lines[i]); ++i) {
      if (!body.empty()) body.push_back('\n');
      body.append(lines[i]);
    }
    SubtitleCue cue{t.start, t.end, timeWords(stripMarkup(body, format), t.start, t.end)};
    if (cue.words.empty()) continue;  // an empty cue shows nothing
    if (cue.words.size() > kMaxCueWords)
      return fail(lineError(timing + 1, fmt::format("a cue must contain at most {} words", kMaxCueWords)));
    totalWords += cue.words.size();
    if (totalWords > kMaxSubtitleWords)
      return fail(Error(fmt::format("subtitle file must contain at most {} words", kMaxSubtitleWords),
                        ErrorCode::Invalid));
    cues.push_back(std::move(cue));
  }
  std::stable_sort(cues.begin(), cues.end(),
                   [](const SubtitleCue& a, const SubtitleCue& b) { return a.start < b.start; });
  return cues;
}

Result<std::vector<SubtitleCue>> readSubtitleFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("read subtitle file"));
  if (text->size() > kMaxSubtitleBytes)
    return fail(Error(fmt::format("subtitle file is larger than {} MiB", kMaxSubtitleBytes >> 20), ErrorCode::Invalid));
  return parseSubtitles(*text, subtitleFormatOf(path));
}

double subtitlesEnd(const std::vector<SubtitleCue>& cues) {
  double end = 0;
  for (const auto& c : cues) end = std::max(end, c.end);
  return end;
}

FrameRange framesOf(double start, double end, int fps) {
  // Times come in whole milliseconds; the tolerance keeps a time that lies
  // on a frame (0.4 s at 30 fps) on that frame despite rounding.
  auto frame = [fps](double t) { return static_cast<long long>(std::ceil(t * fps - 1e-6)); };
  FrameRange r{std::max(0LL, frame(start)), std::max(0LL, frame(end))};
  if (r.last < r.first) r.last = r.first;
  return r;
}

}  // namespace rv::templates
