#include "templates/subtitles.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <queue>

#include <fmt/format.h>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/utf8.h"
#include "templates/text_util.h"

namespace rv::templates {

namespace {

Error lineError(size_t line, std::string_view what) {
  return Error(fmt::format("subtitle line {}: {}", line, what), ErrorCode::Invalid);
}

Error fileError(std::string message) { return Error(std::move(message), ErrorCode::Invalid); }

// ---- Encodings ----------------------------------------------------------------

// Text with a NUL in most of its odd (little-endian) or even (big-endian)
// bytes and few in the others: UTF-16 written without a byte-order mark, as
// some subtitle editors on Windows save it.
std::optional<std::string> utf16WithoutMark(std::string_view bytes) {
  const size_t pairs = std::min<size_t>(bytes.size(), 8192) / 2;
  if (pairs < 4) return std::nullopt;
  size_t evenZeros = 0, oddZeros = 0;
  for (size_t i = 0; i < pairs; ++i) {
    evenZeros += bytes[2 * i] == '\0';
    oddZeros += bytes[2 * i + 1] == '\0';
  }
  if (oddZeros * 10 >= pairs * 3 && evenZeros * 20 <= pairs) return "UTF-16LE";
  if (evenZeros * 10 >= pairs * 3 && oddZeros * 20 <= pairs) return "UTF-16BE";
  return std::nullopt;
}

struct DetectorCloser {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// The legacy encoding ICU's detector ranks first for bytes that are not
// UTF-8 ("windows-1252", "GB18030", "Shift_JIS", …); windows-1252 when it
// has none.
std::string detectLegacyEncoding(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return "windows-1252";
  ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
  for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) {
    UErrorCode s = U_ZERO_ERROR;
    std::string name = ucsdet_getName(matches[i], &s);
    // The bytes are known not to be UTF-8 or UTF-16 (which the detector
    // offers at a low confidence for any text it cannot place).
    if (U_FAILURE(s) || name.starts_with("UTF-")) continue;
    // The detector's ISO-8859-1 is what Windows writes as windows-1252 (its
    // superset, as web browsers read it too).
    if (name == "ISO-8859-1") name = "windows-1252";
    return name;
  }
  return "windows-1252";
}

Result<std::string> convertToUtf8(std::string_view bytes, const std::string& encoding) {
  if (bytes.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  const int32_t size = static_cast<int32_t>(bytes.size());
  int32_t needed = ucnv_convert("UTF-8", encoding.c_str(), nullptr, 0, bytes.data(), size, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return fail(fileError(fmt::format("cannot read the subtitle file as {}: {}", encoding, u_errorName(status))));
  std::string out(static_cast<size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", encoding.c_str(), out.data(), needed, bytes.data(), size, &status);
  // The terminating NUL does not fit; everything else did.
  if (U_FAILURE(status))
    return fail(fileError(fmt::format("cannot read the subtitle file as {}: {}", encoding, u_errorName(status))));
  return out;
}

// ---- Lines and timestamps -----------------------------------------------------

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

// The value of at most nine decimal digits (checked by the caller).
long long digitsValue(std::string_view s) {
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// [[H…:]M:]S with an optional fraction after "," or "." (either format):
// what players take. Minutes and seconds have one or two digits (at most
// 59), hours up to nine; the fraction has any number of digits up to nine,
// read as a decimal fraction ("00:00:01,5" is 1.5 s) and rounded to the
// millisecond. Without a fraction the hours are needed ("00:00:01"), so
// "01:02" is never read two ways.
std::optional<double> parseTimestamp(std::string_view s) {
  s = trim(s);
  std::string_view clock = s, fraction;
  if (size_t sep = s.find_last_of(",."); sep != std::string_view::npos) {
    clock = s.substr(0, sep);
    fraction = s.substr(sep + 1);
    if (!allDigits(fraction) || fraction.size() > 9) return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t colon = clock.find(':', pos);
    parts.push_back(clock.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() != 3 && !(parts.size() == 2 && !fraction.empty())) return std::nullopt;
  long long hours = 0;
  if (parts.size() == 3) {
    if (!allDigits(parts[0]) || parts[0].size() > 9) return std::nullopt;
    hours = digitsValue(parts[0]);
  }
  auto field = [](std::string_view f) -> int {
    if (f.empty() || f.size() > 2 || !allDigits(f)) return -1;
    const int v = static_cast<int>(digitsValue(f));
    return v > 59 ? -1 : v;
  };
  const int minutes = field(parts[parts.size() - 2]), seconds = field(parts.back());
  if (minutes < 0 || seconds < 0) return std::nullopt;
  long long millis = 0;
  if (!fraction.empty()) {
    // round(value / 10^digits * 1000) in whole numbers.
    long long scale = 1;
    for (size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    millis = (digitsValue(fraction) * 1000 * 2 + scale) / (2 * scale);
  }
  return static_cast<double>(hours) * 3600 + minutes * 60 + seconds + static_cast<double>(millis) / 1000.0;
}

struct Timing {
  double start = 0, end = 0;
};

bool hasArrow(std::string_view line) { return line.find("-->") != std::string_view::npos; }

std::string_view endToken(std::string_view afterArrow) {
  afterArrow = trim(afterArrow);
  return afterArrow.substr(0, afterArrow.find_first_of(" \t"));  // cue settings or coordinates follow
}

Result<Timing> parseTiming(std::string_view line, size_t lineNo) {
  size_t arrow = line.find("-->");
  std::string_view left = trim(line.substr(0, arrow));
  std::string_view endText = endToken(line.substr(arrow + 3));
  auto start = parseTimestamp(left);
  if (!start) return fail(lineError(lineNo, fmt::format("malformed timestamp {}", goQuote(left))));
  auto end = parseTimestamp(endText);
  if (!end) return fail(lineError(lineNo, fmt::format("malformed timestamp {}", goQuote(endText))));
  if (*end < *start) return fail(lineError(lineNo, "cue ends before it starts"));
  return Timing{*start, *end};
}

// A line that is a complete timing line: the start of a cue even where the
// blank line before it is missing.
bool isTimingLine(std::string_view line) {
  size_t arrow = line.find("-->");
  return arrow != std::string_view::npos && parseTimestamp(line.substr(0, arrow)) &&
         parseTimestamp(endToken(line.substr(arrow + 3)));
}

// ---- Cue text -----------------------------------------------------------------

// The replacement text of a character reference (the name between "&" and
// ";"), or nullopt.
std::optional<std::string> reference(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"amp", "&"},   {"lt", "<"},       {"gt", ">"},       {"quot", "\""},
      {"apos", "'"},  {"nbsp", "\xC2\xA0"}, {"lrm", "\xE2\x80\x8E"}, {"rlm", "\xE2\x80\x8F"},
  };
  for (const auto& [n, v] : table)
    if (n == name) return std::string(v);
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  char32_t c = 0;
  for (char d : digits) {
    int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10 : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
  }
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return out;
}

// What a "<…>" in cue text is: a tag the players know (SubRip's b, i, u, s
// and font; WebVTT's c, v, lang, ruby, rt and timestamps; the span and br
// some converters leave), or text. `content` is what lies between "<" and
// ">" on one line.
enum class TagKind { Text, Markup, LineBreak, Timestamp };

TagKind tagKind(std::string_view content) {
  if (content.starts_with('/')) content.remove_prefix(1);
  if (!content.empty() && content[0] >= '0' && content[0] <= '9') return parseTimestamp(content) ? TagKind::Timestamp : TagKind::Text;
  size_t n = 0;
  std::string name;
  while (n < content.size() && std::isalpha(static_cast<unsigned char>(content[n])))
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(content[n++]))));
  if (n < content.size() && content[n] != '.' && content[n] != ' ' && content[n] != '\t' && content[n] != '/')
    return TagKind::Text;
  static const std::string_view known[] = {"b", "i", "u", "s", "font", "c", "v", "lang", "ruby", "rt", "span"};
  if (name == "br") return TagKind::LineBreak;
  return std::find(std::begin(known), std::end(known), name) != std::end(known) ? TagKind::Markup : TagKind::Text;
}

// A piece of cue text: words that start at `marker` (a WebVTT timestamp) or
// follow the previous piece.
struct Piece {
  std::optional<double> marker;
  std::string text;
};

// Removes the markup of a cue's text; timestamp tags split it into pieces
// (used in WebVTT only).
std::vector<Piece> stripMarkup(std::string_view text, SubtitleFormat format) {
  std::vector<Piece> pieces(1);
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '<') {
      size_t close = text.find_first_of("<>\n", i + 1);
      if (close != std::string_view::npos && text[close] == '>') {
        std::string_view content = text.substr(i + 1, close - i - 1);
        TagKind kind = tagKind(content);
        if (kind != TagKind::Text) {
          if (kind == TagKind::LineBreak) pieces.back().text.push_back('\n');
          if (kind == TagKind::Timestamp && format == SubtitleFormat::WebVtt)
            pieces.push_back(Piece{parseTimestamp(content), {}});
          i = close + 1;
          continue;
        }
      }
    }
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\') {  // SSA overrides such as {\an8}
      size_t close = text.find_first_of("}\n", i);
      if (close != std::string_view::npos && text[close] == '}') {
        i = close + 1;
        continue;
      }
    }
    if (c == '&') {
      size_t semi = text.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 9)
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

// The cue's words, timed evenly within the spans its timestamps mark. A
// timestamp counts only inside the cue and after the previous one that
// counted: players show the text of a cue whose timestamps run past its end.
std::vector<SubtitleWord> timeWords(const std::vector<Piece>& pieces, double start, double end) {
  struct Span {
    double start;
    std::vector<CaptionWord> words;
  };
  std::vector<Span> spans;
  double at = start;
  // What lies between the last word and the next one, across pieces: a
  // timestamp inside a word leaves no space, a line break a new line.
  bool space = false, lineFeed = false, anyWord = false;
  for (const auto& p : pieces) {
    const bool marks = p.marker && *p.marker > at && *p.marker < end;
    if (marks) at = *p.marker;
    const auto points = decodeUtf8(p.text);
    size_t lead = 0;
    for (; lead < points.size() && isSpace(points[lead]); ++lead) {
      space = true;
      lineFeed = lineFeed || points[lead] == '\n';
    }
    auto words = captionWords(p.text);
    if (words.empty()) continue;
    if (anyWord) {
      words.front().noSpaceBefore = !space;
      words.front().newLine = lineFeed;
    }
    anyWord = true;
    space = lineFeed = false;
    for (size_t k = points.size(); k > lead && isSpace(points[k - 1]); --k) {
      space = true;
      lineFeed = lineFeed || points[k - 1] == '\n';
    }
    if (!spans.empty() && !marks) {
      spans.back().words.insert(spans.back().words.end(), words.begin(), words.end());
    } else {
      spans.push_back({at, std::move(words)});
    }
  }
  std::vector<SubtitleWord> out;
  for (size_t s = 0; s < spans.size(); ++s) {
    const double from = spans[s].start, to = s + 1 < spans.size() ? spans[s + 1].start : end;
    const size_t n = spans[s].words.size();
    for (size_t k = 0; k < n; ++k) {
      CaptionWord& w = spans[s].words[k];
      out.push_back({std::move(w.text), from + (to - from) * static_cast<double>(k) / static_cast<double>(n),
                     from + (to - from) * static_cast<double>(k + 1) / static_cast<double>(n), w.noSpaceBefore,
                     w.newLine});
    }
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

Result<DecodedSubtitles> decodeSubtitleBytes(std::string_view bytes) {
  static const std::pair<std::string_view, std::string_view> marks[] = {
      {"\xEF\xBB\xBF", "UTF-8"},
      {std::string_view("\xFF\xFE\0\0", 4), "UTF-32LE"},  // before UTF-16LE, whose mark it starts with
      {std::string_view("\0\0\xFE\xFF", 4), "UTF-32BE"},
      {"\xFF\xFE", "UTF-16LE"},
      {"\xFE\xFF", "UTF-16BE"},
  };
  for (const auto& [mark, name] : marks) {
    if (!bytes.starts_with(mark)) continue;
    std::string_view rest = bytes.substr(mark.size());
    if (name == "UTF-8") return DecodedSubtitles{sanitizeUtf8(rest), "UTF-8"};
    RV_TRY(std::string text, convertToUtf8(rest, std::string(name)));
    return DecodedSubtitles{std::move(text), std::string(name)};
  }
  if (auto utf16 = utf16WithoutMark(bytes)) {
    RV_TRY(std::string text, convertToUtf8(bytes, *utf16));
    return DecodedSubtitles{std::move(text), *utf16};
  }
  std::string asUtf8 = sanitizeUtf8(bytes);
  if (asUtf8 == bytes) return DecodedSubtitles{std::move(asUtf8), "UTF-8"};
  // A name the detector gives that no converter takes falls back to the
  // encoding that takes any bytes.
  std::string encoding = detectLegacyEncoding(bytes);
  auto text = convertToUtf8(bytes, encoding);
  if (!text) text = convertToUtf8(bytes, encoding = "windows-1252");
  if (!text) return fail(text.error());
  return DecodedSubtitles{std::move(*text), encoding};
}

Result<std::vector<SubtitleCue>> parseSubtitles(std::string_view text, SubtitleFormat format) {
  std::string storage;
  const auto lines = splitLines(text, storage);
  const size_t n = lines.size();
  if (std::all_of(lines.begin(), lines.end(), blank)) return fail(fileError("subtitle file is empty"));
  size_t i = 0;
  if (format == SubtitleFormat::WebVtt) {
    if (!(startsWithKeyword(lines[0], "WEBVTT"))) return fail(lineError(1, "a WebVTT file must start with WEBVTT"));
    while (i < n && !blank(lines[i])) ++i;  // the header
  }
  // A cue number directly before a timing line starts the next cue even
  // without the blank line before it (hand-edited files, auto-captions).
  auto startsCue = [&](size_t j) {
    return isTimingLine(lines[j]) || (allDigits(trim(lines[j])) && j + 1 < n && isTimingLine(lines[j + 1]));
  };

  std::vector<SubtitleCue> cues;
  while (i < n) {
    if (blank(lines[i])) {
      ++i;
      continue;
    }
    size_t timing = i;
    if (!hasArrow(lines[i]) && format == SubtitleFormat::WebVtt &&
        (startsWithKeyword(lines[i], "NOTE") || startsWithKeyword(lines[i], "STYLE") ||
         startsWithKeyword(lines[i], "REGION"))) {
      while (i < n && !blank(lines[i])) ++i;
      continue;
    }
    if (!hasArrow(lines[i])) {
      // A cue number (SubRip) or identifier (WebVTT), then the timing.
      if (format == SubtitleFormat::Srt && !allDigits(trim(lines[i])))
        return fail(lineError(i + 1, "expected a cue number or a timing (start --> end)"));
      timing = i + 1;
      if (timing >= n || !hasArrow(lines[timing]))
        return fail(lineError(std::min(timing, n - 1) + 1, "expected a timing (start --> end)"));
    }
    RV_TRY(Timing t, parseTiming(lines[timing], timing + 1));
    std::string body;
    i = timing + 1;
    for (; i < n && !blank(lines[i]) && !startsCue(i); ++i) {
      if (!body.empty()) body.push_back('\n');
      body.append(lines[i]);
    }
    SubtitleCue cue{t.start, t.end, timeWords(stripMarkup(body, format), t.start, t.end)};
    if (cue.words.empty()) continue;  // an empty cue shows nothing
    cues.push_back(std::move(cue));
  }
  if (cues.empty()) return fail(fileError("subtitle file has no cues with text"));
  std::stable_sort(cues.begin(), cues.end(),
                   [](const SubtitleCue& a, const SubtitleCue& b) { return a.start < b.start; });
  return cues;
}

Result<std::vector<SubtitleCue>> readSubtitleFile(const std::string& path) {
  auto bytes = readFile(path, kMaxSubtitleBytes);
  if (!bytes) return fail(bytes.error().wrap("read subtitle file"));
  if (bytes->size() > kMaxSubtitleBytes)
    return fail(fileError(fmt::format("subtitle file is larger than {} MiB", kMaxSubtitleBytes >> 20)));
  RV_TRY(DecodedSubtitles decoded, decodeSubtitleBytes(*bytes));
  if (decoded.encoding != "UTF-8")
    logf("[Templates] Subtitle file {} read as {}", goQuote(baseName(path)), decoded.encoding);
  return parseSubtitles(decoded.text, subtitleFormatOf(path));
}

double subtitlesEnd(const std::vector<SubtitleCue>& cues) {
  double end = 0;
  for (const auto& c : cues) end = std::max(end, c.end);
  return end;
}

std::vector<SubtitleCue> cuesInSpan(const std::vector<SubtitleCue>& cues, double offset, double duration) {
  std::vector<SubtitleCue> out;
  for (const auto& c : cues) {
    if (c.end <= offset || c.start >= offset + duration) continue;
    SubtitleCue moved = c;
    moved.start -= offset;
    moved.end -= offset;
    for (auto& w : moved.words) w.start -= offset, w.end -= offset;
    out.push_back(std::move(moved));
  }
  return out;
}

double crowdedAt(const std::vector<SubtitleCue>& cues, size_t limit) {
  // The count only rises where a cue starts: the cues in start order, with
  // the ends of those still shown in a heap.
  std::priority_queue<std::pair<double, size_t>, std::vector<std::pair<double, size_t>>, std::greater<>> shownEnds;
  size_t shown = 0;
  for (const auto& c : cues) {
    while (!shownEnds.empty() && shownEnds.top().first <= c.start) {
      shown -= shownEnds.top().second;
      shownEnds.pop();
    }
    if (c.end <= c.start) continue;  // never on screen
    shown += c.words.size();
    shownEnds.push({c.end, c.words.size()});
    if (shown > limit) return std::max(0.0, c.start);
  }
  return -1;
}

std::string subtitleClock(double seconds) {
  const long long ms = std::llround(std::max(0.0, seconds) * 1000);
  return fmt::format("{}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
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
