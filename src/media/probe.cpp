// Media probing: GetMediaInfo (ffprobe, or FFmpeg's stream summary when there
// is no ffprobe), the waveform of a file's sound and a poster frame.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <array>
#include <optional>
#include <utility>

#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/latest_work.h"
#include "core/process.h"
#include "jobs/still_image.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_internal.h"
#include "media/video_service.h"
#include "provenance/provenance.h"

namespace rv {
namespace media {

namespace {

// Go's strconv.ParseFloat as the probe uses it: the whole text or nothing.
double parseSeconds(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A whole-text match is required, so "12.5" gives 12.5 while "N/A" and "12.5s" give 0.
  // from_chars also reads "inf" and "nan", which the finiteness test turns into 0. Callers cannot
  // tell an unreadable value from a real zero.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

// Empty text and a number too large for long long both come back as 0. The callers hand in runs of
// digits or the halves of a ratio, and treat 0 as "not known".
long long parseDigits(std::string_view digits) {
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

// The summary is read by scanning, not with std::regex: libstdc++'s matcher
// recurses once per character, and a long line (a file's own metadata is
// printed in the summary) ran it out of stack.

size_t digitsAt(std::string_view s, size_t pos) {
  // pos may equal s.size(): the loop then does not run and the count is 0, so callers can step
  // past a separator without checking for the end first.
  size_t end = pos;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return end - pos;
}

// The first "Duration: H:M:S.F" (digits in each part): its four parts.
std::optional<std::array<std::string_view, 4>> findDuration(std::string_view all) {
  constexpr std::string_view key = "Duration: ";
  // A "Duration: " without the full shape, such as "Duration: N/A", only moves the search on by
  // one character, so a later well-formed one is still found.
  for (size_t at = all.find(key); at != std::string_view::npos; at = all.find(key, at + 1)) {
    std::array<std::string_view, 4> parts;
    size_t p = at + key.size();
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      size_t n = digitsAt(all, p);
      parts[i] = all.substr(p, n);
      p += n;
      ok = n > 0;
      if (ok && i < 3) {
        // Hours and minutes must be followed by ':' and seconds by '.'. In "00:01:02.50" the parts
        // are "00", "01", "02" and "50". The fourth part simply ends where its digits do.
        ok = p < all.size() && all[p] == (i < 2 ? ':' : '.');
        ++p;
      }
    }
    if (ok) return parts;
  }
  return std::nullopt;
}

// What "Stream.*Video:.* (\d+)x(\d+)" finds in one line: the last " WxH"
// after the first "Video:" that follows "Stream", never across a carriage
// return (the pattern's "." does not match one).
std::optional<std::pair<std::string_view, std::string_view>> findVideoSize(std::string_view line) {
  // segEnd is at most line.size(), so segStart ends up one past it and the loop stops, even for an
  // empty line or one ending in a carriage return.
  for (size_t segStart = 0; segStart <= line.size();) {
    size_t segEnd = line.find('\r', segStart);
    if (segEnd == std::string_view::npos) segEnd = line.size();
    std::string_view seg = line.substr(segStart, segEnd - segStart);
    segStart = segEnd + 1;
    size_t stream = seg.find("Stream");
    if (stream == std::string_view::npos) continue;
    size_t video = seg.find("Video:", stream + 6);
    if (video == std::string_view::npos) continue;
    // Scanning from the right picks the last match. That matters because a codec tag such as "
    // 0x31637661" also has the WxH shape and stands before the real " 1920x1080". The lowest p
    // tried is the character right after "Video:".
    for (size_t p = seg.size(); p-- > video + 6;) {
      if (seg[p] != ' ') continue;
      size_t w = digitsAt(seg, p + 1);
      if (w == 0 || p + 1 + w >= seg.size() || seg[p + 1 + w] != 'x') continue;
      size_t h = digitsAt(seg, p + 2 + w);
      if (h == 0) continue;
      return std::pair{seg.substr(p + 1, w), seg.substr(p + 2 + w, h)};
    }
  }
  return std::nullopt;
}

// Reads an optional key of an ffprobe object the way a typed decoder would:
// absent or null keeps the default, a value of another type is an error.
Result<std::string> optionalString(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("{}.{} is {}, not a string", where, key, it->type_name());
  return it->get<std::string>();
}

Result<int> optionalInt(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned())
    return failf("{}.{} is {}, not an integer", where, key, it->type_name());
  // Read in the wider type first, so that the range test below sees the real value before it is
  // narrowed to int.
  auto v = it->get<long long>();
  if (v < INT32_MIN || v > INT32_MAX) return failf("{}.{} is out of range", where, key);
  return static_cast<int>(v);
}

// The defaults are what a stream without these keys is taken to be: upright, opaque, progressive,
// with square pixels.
struct StreamExtras {
  bool attachedPicture = false;
  bool isDefault = false;
  int rotation = 0;  // clockwise, 0/90/180/270
  bool alpha = false;
  bool interlaced = false;
  int sarNum = 1, sarDen = 1;
  bool hdr = false;
  int channels = 0;
  bool singleFrame = false;
};

// The keys beyond the ones every probe reads. They only refine how a file is
// read, so a value of an unexpected type is ignored rather than an error.
StreamExtras streamExtras(const Json& stream) {
  StreamExtras x;
  auto str = [&](const char* key) -> std::string {
    auto it = stream.find(key);
    return it != stream.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto d = stream.find("disposition"); d != stream.end() && d->is_object()) {
    x.attachedPicture = d->value("attached_pic", 0) == 1;
    x.isDefault = d->value("default", 0) == 1;
  }
  // ffprobe's rotation is the display matrix's counter-clockwise angle; an
  // old-style "rotate" tag gives the same figure.
  double ccw = 0;
  if (auto t = stream.find("tags"); t != stream.end() && t->is_object())
    if (auto r = t->find("rotate"); r != t->end() && r->is_string()) ccw = parseSeconds(r->get<std::string>());
  // Read after the tag so that the side data wins when a file carries both. With several rotation
  // entries the last one counts.
  if (auto sd = stream.find("side_data_list"); sd != stream.end() && sd->is_array())
    for (const auto& item : *sd)
      if (item.is_object())
        if (auto r = item.find("rotation"); r != item.end() && r->is_number()) ccw = r->get<double>();
  // Rounds to the nearest quarter turn, then flips the sign and folds it into 0 to 3. An angle of
  // -90 gives quarter -1 and a clockwise rotation of 90; an angle of 90 gives -1 + 4 = 3, so 270.
  int quarter = static_cast<int>(std::lround(ccw / 90.0));
  x.rotation = ((-quarter % 4 + 4) % 4) * 90;
  const std::string pix = str("pix_fmt");
  // These are prefixes, so "yuva" covers "yuva420p" and its relatives while "yuv420p" stays
  // opaque. "pal8" counts because palette entries can be transparent.
  static constexpr std::array<std::string_view, 8> kAlpha = {"rgba", "bgra", "argb", "abgr", "ya", "yuva", "gbrap", "pal8"};
  x.alpha = std::any_of(kAlpha.begin(), kAlpha.end(), [&](std::string_view a) { return pix.starts_with(a); });
  const std::string field = str("field_order");
  // The four values are the interlaced field orders. "progressive", "unknown" and a missing key
  // all leave this false.
  x.interlaced = field == "tt" || field == "bb" || field == "tb" || field == "bt";
  const std::string sar = str("sample_aspect_ratio");
  if (auto colon = sar.find(':'); colon != std::string::npos) {
    int n = static_cast<int>(parseDigits(std::string_view(sar).substr(0, colon)));
    int d = static_cast<int>(parseDigits(std::string_view(sar).substr(colon + 1)));
    // Both halves must be positive. ffprobe's "0:1" for an unknown ratio therefore keeps 1:1, and
    // no later division meets a zero.
    if (n > 0 && d > 0) x.sarNum = n, x.sarDen = d;
  }
  const std::string transfer = str("color_transfer");
  // The transfer functions of PQ and HLG, the two HDR curves.
  x.hdr = transfer == "smpte2084" || transfer == "arib-std-b67";
  if (auto c = stream.find("channels"); c != stream.end() && c->is_number_integer()) x.channels = c->get<int>();
  // ffprobe writes nb_frames as a string, and leaves it out when the container does not say. A
  // missing count is not taken for a single frame.
  x.singleFrame = str("nb_frames") == "1";
  return x;
}

}  // namespace

// Three decimals, so 12.3456 becomes "12.346". fmt ignores the locale without an "L" in the
// format, so the decimal point stays a "." as FFmpeg's options need.
std::string formatSeconds(double seconds) { return fmt::format("{:.3f}", seconds); }
std::string volumeFilter(double volume) { return fmt::format("volume={:.2f}", volume); }

std::vector<std::string> ffprobeArgs(const std::string& path) {
  // A "%" in a picture's name would make FFmpeg's image reader look for a
  // numbered sequence instead of the file.
  if (path.find('%') != std::string::npos)
    return {"-v", "quiet", "-pattern_type", "none", "-print_format", "json", "-show_format", "-show_streams", path};
  return {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path};
}

// Walks the format object first and the streams after it, then lets finishMediaInfo work out the
// derived fields. The basic keys are strict, with a wrong type failing the whole probe, while
// those read by streamExtras are lenient.
Result<MediaInfo> parseProbeOutput(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error().message());
  const Json& doc = *parsed;
  if (!doc.is_object()) return failf("the document is {}, not an object", doc.type_name());

  MediaInfo info;
  if (auto f = doc.find("format"); f != doc.end() && !f->is_null()) {
    if (!f->is_object()) return fail("format is not an object");
    RV_TRY(auto duration, optionalString(*f, "duration", "format"));
    // The duration is a string in ffprobe's JSON. An unreadable one becomes 0, which lets an audio
    // stream's own duration fill it in below.
    if (!duration.empty()) info.duration = parseSeconds(duration);
    RV_TRY(info.formatName, optionalString(*f, "format_name", "format"));
  }
  if (auto s = doc.find("streams"); s != doc.end() && !s->is_null()) {
    if (!s->is_array()) return fail("streams is not an array");
    // Streams are numbered within their kind, the way FFmpeg's "0:a:N" specifiers count them, not
    // by their index in the file.
    int videoOrdinal = 0, audioOrdinal = 0;
    bool audioIsDefault = false;
    for (size_t i = 0; i < s->size(); ++i) {
      const Json& stream = (*s)[i];
      std::string where = fmt::format("streams[{}]", i);
      if (!stream.is_object()) return failf("{} is not an object", where);
      RV_TRY(auto type, optionalString(stream, "codec_type", where));
      RV_TRY(int width, optionalInt(stream, "width", where));
      RV_TRY(int height, optionalInt(stream, "height", where));
      RV_TRY(auto duration, optionalString(stream, "duration", where));
      const StreamExtras extra = streamExtras(stream);
      if (type == "audio") {
        // The default track (the first one when none is marked) is the one used.
        if (!info.hasAudio || (extra.isDefault && !audioIsDefault)) {
          // With tracks A (unmarked), B (default) and C (default), A is taken first, B replaces
          // it, and C does not, since a default track is already held.
          info.audioStream = audioOrdinal;
          info.audioChannels = extra.channels;
          audioIsDefault = extra.isDefault;
        }
        info.hasAudio = true;
        // Counts tracks that were not chosen too; otherwise the number passed to -map would name
        // the wrong one.
        ++audioOrdinal;
        // Some containers (MP3 among them) can leave the format's duration out.
        if (info.duration == 0 && !duration.empty()) info.duration = parseSeconds(duration);
      } else if (type == "video") {
        // Counted before the cover art is skipped, because the picture takes up a video number in
        // FFmpeg's own count as well.
        const int ordinal = videoOrdinal++;
        // A song's cover art is a picture stream, not a video.
        if (extra.attachedPicture) continue;
        info.hasVideo = true;
        info.videoStream = ordinal;
        // The size as coded. The displayed width and height follow in finishMediaInfo, once pixel
        // shape and rotation are known.
        info.storedWidth = width;
        info.storedHeight = height;
        info.rotation = extra.rotation;
        info.alpha = extra.alpha;
        info.interlaced = extra.interlaced;
        info.sarNum = extra.sarNum;
        info.sarDen = extra.sarDen;
        info.hdr = extra.hdr;
        info.singleFrame = extra.singleFrame;
        RV_TRY(info.codecName, optionalString(stream, "codec_name", where));
      }
    }
  }
  // Orientation 1 means upright. probeMediaInfo calls this again with the EXIF value when the
  // result turns out to be an image.
  finishMediaInfo(info, 1);
  return info;
}

// Works out kind, orientation and displayed size from the stored fields, which it leaves as they
// are. It can therefore run a second time with another orientation without applying a stretch or a
// swap twice.
void finishMediaInfo(MediaInfo& info, int orientation) {
  info.audioOnly = info.hasAudio && !info.hasVideo;
  // Image demuxers, or one picture in a container (AVIF, a one-frame clip).
  const bool still = info.formatName == "image2" || info.formatName.ends_with("_pipe") || info.singleFrame;
  // A sound-only file is "audio", and a file with neither sound nor picture gets an empty kind.
  info.kind = info.hasVideo ? (still ? "image" : "video") : info.hasAudio ? "audio" : "";
  info.orientation = info.kind == "image" ? orientation : 1;
  int w = info.storedWidth, h = info.storedHeight;
  // The pixel ratio belongs to the stored picture, so the width is stretched before any swap. A
  // stored 720x576 at 16:15 becomes 768x576.
  if (info.sarNum > 0 && info.sarDen > 0 && info.sarNum != info.sarDen) w = squarePixelWidth(w, info.sarNum, info.sarDen);
  // Either cause leads to one swap: 1920x1080 with a rotation of 90 is shown as 1080x1920. A half
  // turn leaves the sides alone.
  const bool swap = info.rotation == 90 || info.rotation == 270 || jobs::orientationSwapsSides(info.orientation);
  info.width = swap ? h : w;
  info.height = swap ? w : h;
}

// The order of the integer steps matters: 704 at 40:33 is 853 after the division, then 852 after
// rounding down to even. The product is taken in long long so it cannot overflow, and the caller
// has checked that sarDen is not zero.
int squarePixelWidth(int storedWidth, int sarNum, int sarDen) {
  // What scale=trunc(iw*sar/2)*2:ih gives.
  return static_cast<int>(static_cast<long long>(storedWidth) * sarNum / sarDen / 2 * 2);
}

// The fallback for when there is no ffprobe. It learns only the length, the first picture size,
// whether there is sound, and the format name; rotation, pixel ratio and the rest keep their
// defaults.
MediaInfo parseFFmpegSummary(std::string_view text) {
  MediaInfo info;
  if (auto d = findDuration(text)) {
    // FFmpeg prints hundredths after the point, hence the division by 100: "00:01:02.50" is 60 + 2
    // + 0.5 = 62.5 seconds.
    info.duration = 3600.0 * parseDigits((*d)[0]) + 60.0 * parseDigits((*d)[1]) +
                    static_cast<double>(parseDigits((*d)[2])) + static_cast<double>(parseDigits((*d)[3])) / 100;
  }
  size_t pos = 0;
  // nl is at most text.size(), so a last line without a newline is still read and pos then passes
  // the end.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto size = findVideoSize(text.substr(pos, nl - pos))) {
      info.hasVideo = true;
      info.storedWidth = static_cast<int>(parseDigits(size->first));
      info.storedHeight = static_cast<int>(parseDigits(size->second));
      break;
    }
    pos = nl + 1;
  }
  info.hasAudio = text.find("Audio:") != std::string_view::npos;
  if (auto in = text.find("Input #0, "); in != std::string_view::npos) {
    auto name = text.substr(in + 10);
    // Only the first name is kept: "mov,mp4,m4a,..." gives "mov", where ffprobe would report the
    // full list. Names such as "image2" and "png_pipe" hold no comma, so the test for stills works
    // on both forms.
    info.formatName = std::string(name.substr(0, name.find(',')));
  }
  finishMediaInfo(info, 1);
  return info;
}

// Mono, 16-bit little-endian, without a header: WaveformAccumulator::feed reads exactly this
// layout, so the two must change together. One second of sound is 8000 samples, or 16000 bytes.
std::vector<std::string> waveformArgs(const std::string& path) {
  return {"-i", path, "-ac", "1", "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "8000", "-v", "quiet", "pipe:1"};
}

// Zero and negative requests mean the default of 800. There is no upper bound here;
// GenerateWaveformData refuses counts that are too large before any work starts.
int waveformBucketCount(int requested) { return requested < 1 ? 800 : requested; }

// A block is added only when the count stands on a block boundary with no block behind it yet.
// Blocks start uninitialised, so nothing at or beyond m_count may be read.
void WaveformAccumulator::push(int16_t sample) {
  if (m_count % kBlock == 0 && m_count / kBlock == m_blocks.size())
    m_blocks.push_back(std::make_unique_for_overwrite<uint16_t[]>(kBlock));
  // |-32768| = 32768 still fits; the magnitude is all the buckets need.
  int v = sample;
  m_blocks[m_count / kBlock][m_count % kBlock] = static_cast<uint16_t>(v < 0 ? -v : v);
  ++m_count;
}

// Chunks can end in the middle of a sample. After the bytes 01 02 03 one sample (0x0201) is stored
// and 03 waits; a next chunk starting with 04 completes 0x0403. Dropping the odd byte would shift
// every later sample.
void WaveformAccumulator::feed(std::string_view bytes) {
  size_t i = 0;
  if (m_pendingLow && !bytes.empty()) {
    push(static_cast<int16_t>(static_cast<uint16_t>(*m_pendingLow | (static_cast<unsigned char>(bytes[0]) << 8))));
    m_pendingLow.reset();
    i = 1;
  }
  // Whole samples straight into the current block.
  while (i + 1 < bytes.size()) {
    // The same test as in push, repeated on each pass because the pass before, or the completed
    // sample above, may have filled the block.
    if (m_count % kBlock == 0 && m_count / kBlock == m_blocks.size())
      m_blocks.push_back(std::make_unique_for_overwrite<uint16_t[]>(kBlock));
    uint16_t* block = m_blocks[m_count / kBlock].get();
    size_t at = m_count % kBlock;
    size_t room = kBlock - at;
    // At least one: a block has room after the test above, and the loop condition promises two
    // more bytes. The loop therefore always advances.
    size_t take = std::min(room, (bytes.size() - i) / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
    for (size_t k = 0; k < take; ++k) {
      int v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
      block[at + k] = static_cast<uint16_t>(v < 0 ? -v : v);
    }
    m_count += take;
    i += 2 * take;
  }
  // Kept for the next chunk. If the stream ends here, the lone byte is never counted as a sample.
  if (i < bytes.size()) m_pendingLow = static_cast<unsigned char>(bytes[i]);
}

namespace {

// The bucket loop shared by both forms: magnitude(i) gives |sample i| as an
// integer; values are scaled by 2^-15 as the samples would be, then normalised.
template <class Magnitude>
std::vector<double> bucketMaxima(size_t n, int requested, Magnitude magnitude) {
  const int buckets = waveformBucketCount(requested);
  std::vector<double> out(static_cast<size_t>(buckets), 0.0);
  // No samples gives a flat line of zeros rather than an error, which is what a file without sound
  // relies on.
  if (n == 0) return out;
  // The step is fractional, and each bucket ends where the next begins. Ten samples in four
  // buckets step by 2.5 and split as 0-1, 2-4, 5-6 and 7-9. With fewer samples than buckets some
  // ranges are empty and stay 0.
  const double step = static_cast<double>(n) / buckets;
  double peak = 0;
  for (int i = 0; i < buckets; ++i) {
    auto start = static_cast<size_t>(i * step);
    auto end = std::min(n, static_cast<size_t>((i + 1) * step));
    unsigned best = 0;
    for (size_t k = start; k < end; ++k) best = std::max<unsigned>(best, magnitude(k));
    double v = best * (1.0 / 32768.0);
    out[static_cast<size_t>(i)] = v;
    peak = std::max(peak, v);
  }
  // The loudest bucket becomes 1. Pure silence skips the division, which would otherwise be 0 by
  // 0.
  if (peak > 0)
    for (auto& v : out) v /= peak;
  return out;
}

}  // namespace

std::vector<double> WaveformAccumulator::buckets(int buckets) const {
  const size_t n = m_count;
  return bucketMaxima(n, buckets, [this](size_t i) -> unsigned { return at(i); });
}

std::vector<double> waveformBuckets(std::span<const int16_t> samples, int buckets) {
  return bucketMaxima(samples.size(), buckets, [&](size_t i) -> unsigned {
    // Widened to int before the sign change, since 32768 does not fit in int16_t.
    int v = samples[i];
    return static_cast<unsigned>(v < 0 ? -v : v);
  });
}

std::vector<std::string> overviewArgs(const std::string& path, int audioStream) {
  // Names the track that the probe chose, whereas waveformArgs leaves the choice to FFmpeg. The
  // rate has to be the one OverviewAccumulator counts with.
  return {"-v", "quiet", "-i", path, "-map", fmt::format("0:a:{}", audioStream), "-ac", "1", "-ar", std::to_string(kOverviewRate),
          "-f", "s16le", "-acodec", "pcm_s16le", "pipe:1"};
}

OverviewAccumulator::OverviewAccumulator(double seconds, int peaks) : m_peaks(static_cast<size_t>(std::max(1, peaks)), 0) {
  const double expected = std::max(0.0, seconds) * kOverviewRate;
  // Rounded up so the expected samples fit into the peaks: 1000 samples over 300 peaks gives 4 per
  // peak, which fills 250 and leaves the last 50 at zero. The minimum of 1 keeps push from
  // dividing by zero when the length is 0.
  m_per = std::max<size_t>(1, static_cast<size_t>(std::ceil(expected / static_cast<double>(m_peaks.size()))));
}

void OverviewAccumulator::push(int16_t sample) {
  const int v = sample;
  const auto magnitude = static_cast<unsigned>(v < 0 ? -v : v);
  // Sound that runs longer than the expected length goes into the last peak instead of past the
  // end of the array.
  const size_t k = std::min(m_peaks.size() - 1, m_count / m_per);
  m_peaks[k] = std::max(m_peaks[k], magnitude);
  ++m_count;
}

// Pairs bytes across chunks as WaveformAccumulator does, but keeps only the running maxima, so
// memory does not grow with the length of the sound.
void OverviewAccumulator::feed(std::string_view bytes) {
  size_t i = 0;
  if (m_pendingLow && !bytes.empty()) {
    push(static_cast<int16_t>(static_cast<uint16_t>(*m_pendingLow | (static_cast<unsigned char>(bytes[0]) << 8))));
    m_pendingLow.reset();
    i = 1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 1 < bytes.size(); i += 2) push(static_cast<int16_t>(static_cast<uint16_t>(p[i] | (p[i + 1] << 8))));
  if (i < bytes.size()) m_pendingLow = static_cast<unsigned char>(bytes[i]);
}

std::vector<double> OverviewAccumulator::peaks() const {
  // The constructor makes at least one peak, so max_element has something to point at.
  const unsigned top = *std::max_element(m_peaks.begin(), m_peaks.end());
  std::vector<double> out(m_peaks.size(), 0.0);
  if (top == 0) return out;
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<double>(m_peaks[k]) / top;
  return out;
}

std::string thumbnailName(const std::string& input) { return fmt::format("reelvane_thumb_{}.jpg", baseName(input)); }

std::vector<std::string> thumbnailArgs(const std::string& input, double atSeconds, const std::string& output) {
  // With -ss before -i FFmpeg seeks in the input instead of decoding everything up to that time.
  // -y replaces a picture left by an earlier call; without it FFmpeg would not overwrite the file.
  return {"-ss", formatSeconds(atSeconds), "-i", input, "-vframes", "1", "-q:v", "2", "-y", output};
}

}  // namespace media

namespace {

// The text of a probe that its time limit ended.
Error timedOut(std::string_view what, const Context& ctx, std::chrono::milliseconds limit) {
  // A kill has two causes, and the context tells them apart: a cancelled one keeps its own message
  // and code, and anything else is reported as the time limit.
  if (auto err = ctx.err(); err && err->is(ErrorCode::Cancelled))
    return Error(fmt::format("{}: {}", what, err->message()), ErrorCode::Cancelled);
  return Error(fmt::format("{}: timed out after {}", what, goDuration(limit)), ErrorCode::Deadline);
}

}  // namespace

Result<MediaInfo> VideoService::GetMediaInfo(std::string path) {
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));
  return probeMediaInfo(Context::withTimeout(Context::background(), m_limits.info), path);
}

MediaProbe VideoService::mediaProbe() {
  // The callable holds this service's pointer, so it must not outlive the service. The reason for
  // a failed probe is dropped; the caller sees only that there are no facts.
  return [this](const std::string& path) -> std::optional<MediaFacts> {
    auto info = GetMediaInfo(path);
    if (!info) return std::nullopt;
    return MediaFacts{info->duration, info->hasAudio, info->audioStream, info->audioChannels};
  };
}

Result<Json> VideoService::CheckCredentials(std::string path) {
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));
  return provenance::outputCheckToJson(
      provenance::checkOutput(path, Context::withTimeout(Context::background(), m_limits.info)));
}

// Takes no file access itself: each caller acquires the path first and holds it while this runs.
Result<MediaInfo> VideoService::probeMediaInfo(const Context& ctx, const std::string& path) {
  const std::string ffprobe = m_ffmpeg.FFprobePath();
  if (ffprobe.empty()) {
    const std::string ffmpeg = m_ffmpeg.FFmpegPath();
    if (ffmpeg.empty()) return fail("ffmpeg not available");
    // FFmpeg exits non-zero here (no output named) after printing the summary.
    RV_TRY(auto r, execCommandContext(ctx, ffmpeg, {"-i", path}).run());
    if (r.killedByUs) return fail(timedOut("ffmpeg failed", ctx, m_limits.info));
    // Both streams are joined because FFmpeg prints its summary on stderr. The exit status is not
    // looked at, only whether the run was killed.
    MediaInfo info = media::parseFFmpegSummary(r.stdoutText + r.stderrText);
    if (info.kind == "image") media::finishMediaInfo(info, jobs::exifOrientation(path));
    return info;
  }

  // ffprobe runs quietly; a path that names no file (such as a name whose
  // invalid bytes were replaced on the way to the front end) is reported by
  // name instead of as a bare exit status.
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0)
    return fail(errnoError(fmt::format("stat {}", path), errno).wrap("ffprobe failed"));
  auto run = execCommandContext(ctx, ffprobe, media::ffprobeArgs(path)).run();
  if (!run) return fail(run.error().wrap("ffprobe failed"));
  // Checked before the exit status, since a killed run is unsuccessful too and would otherwise be
  // reported without the time limit.
  if (run->killedByUs) return fail(timedOut("ffprobe failed", ctx, m_limits.info));
  if (!run->success()) return fail(Error(describeExit(*run)).wrap("ffprobe failed"));
  auto info = media::parseProbeOutput(run->stdoutText);
  if (!info) return fail(info.error().wrap("failed to parse ffprobe output"));
  // A photo's EXIF orientation is not in ffprobe's stream description.
  if (info->kind == "image") media::finishMediaInfo(*info, jobs::exifOrientation(path));
  return *info;
}

Result<std::vector<double>> VideoService::GenerateWaveformData(std::string path, int buckets) {
  // Every bucket is a double in the answer and in the front end's drawing.
  if (buckets > kMaxWaveformBuckets)
    return failf("waveform bucket count {} is above the limit of {}", buckets, kMaxWaveformBuckets);
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));

  const std::string ffmpeg = m_ffmpeg.FFmpegPath();
  if (ffmpeg.empty()) return fail("ffmpeg not available");

  // Samples go through the accumulator as they arrive rather than through one
  // growing text buffer; the exit status is ignored (no sound gives zeros).
  media::WaveformAccumulator samples;
  Context ctx = Context::withTimeout(Context::background(), m_limits.waveform);
  auto cmd = execCommandContext(ctx, ffmpeg, media::waveformArgs(path));
  // The callback refers to samples, which is declared before cmd and is read only after run() has
  // returned.
  cmd.onStdout = [&samples](std::string_view chunk) { samples.feed(chunk); };
  RV_TRY(auto r, cmd.run());
  // A run cut short is an error, because its samples would draw only the beginning as if it were
  // the whole file.
  if (r.killedByUs) return fail(timedOut("waveform extraction failed", ctx, m_limits.waveform));
  return samples.buckets(buckets);
}

Result<std::vector<double>> VideoService::GenerateVideoWaveformData(std::string path, int buckets) {
  return GenerateWaveformData(std::move(path), buckets);
}

Result<WaveformOverview> VideoService::GenerateWaveformOverview(std::string path, int peaks) {
  // Only 0 stands for the default; a negative count fails the range test that follows.
  if (peaks == 0) peaks = kOverviewPeaksDefault;
  if (peaks < kOverviewPeaksMin || peaks > kOverviewPeaksMax)
    return failf("the overview takes {} to {} peaks, not {}", kOverviewPeaksMin, kOverviewPeaksMax, peaks);
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));
  const std::string ffmpeg = m_ffmpeg.FFmpegPath();
  if (ffmpeg.empty()) return fail("ffmpeg not available");

  // This request overtakes the one being made.
  const LatestWork::Turn turn = m_overviewWork.begin(Context::withCancel(Context::background()));
  // Used up to the last cancellation check, so turn has to stay alive for the rest of the
  // function.
  const Context& ctx = turn.context();

  // The peak count is part of the key because the same file drawn with another count is a
  // different answer.
  const std::string key = fmt::format("{}|{}", fileIdentity(path), peaks);
  {
    // Locked only for the lookup, in its own block, so other requests are not held up while the
    // sound is decoded.
    std::lock_guard lock(m_overviewMutex);
    for (const auto& [k, made] : m_overviews)
      if (k == key) return made;
  }
  const std::string name = baseName(path);
  RV_TRY(MediaInfo info, probeMediaInfo(Context::withTimeout(ctx, m_limits.info), path));
  if (!info.hasAudio) return failf("{} has no sound to draw", name);
  // The length cannot be left open: it sets how many samples go into one peak, and the time limit
  // as well.
  if (info.duration <= 0) return failf("Reelvane could not tell how long {} is", name);

  // Bounded by the length: a second per half minute of sound on top of the base.
  const auto limit = m_limits.overview + std::chrono::milliseconds(static_cast<long long>(info.duration / 30 * 1000));
  // Derived from ctx, so a newer request ends this run as well as the limit does. Ten minutes of
  // sound add 600 / 30 = 20 seconds to the base.
  const Context run = Context::withTimeout(ctx, limit);
  media::OverviewAccumulator samples(info.duration, peaks);
  auto cmd = execCommandContext(run, ffmpeg, media::overviewArgs(path, info.audioStream));
  cmd.onStdout = [&samples](std::string_view chunk) { samples.feed(chunk); };
  RV_TRY(auto r, cmd.run());
  if (r.killedByUs) {
    // ctx has no deadline of its own, so if it is done the request was cancelled; otherwise the
    // limit set on run was reached.
    if (ctx.done()) return fail(Error("overview cancelled", ErrorCode::Cancelled));
    return fail(Error(fmt::format("drawing the whole of {} took longer than {} — the file may be damaged", name,
                                  goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(limit))),
                      ErrorCode::Deadline));
  }
  // Seconds per peak come from the rounded-up sample count, not from duration divided by peaks.
  // With that rounding the peaks can span more than the sound, and a position worked out the other
  // way would drift.
  WaveformOverview out{info.duration,
                       static_cast<double>(samples.samplesPerPeak()) / media::kOverviewRate, samples.peaks()};
  std::lock_guard lock(m_overviewMutex);
  // At most eight overviews are kept, and the one made first goes first. A cache hit does not move
  // an entry back in the order.
  if (m_overviews.size() >= 8) m_overviews.erase(m_overviews.begin());
  m_overviews.emplace_back(key, out);
  return out;
}

Result<std::string> VideoService::GetVideoThumbnail(std::string path, double atSeconds) {
  RV_TRY(auto release, m_files.Acquire({path}));
  fileaccess::ScopedRelease done(std::move(release));

  const std::string ffmpeg = m_ffmpeg.FFmpegPath();
  if (ffmpeg.empty()) return fail("ffmpeg not available");

  RV_TRY(const std::string folder, thumbnailFolder());
  const std::string output = folder + "/" + media::thumbnailName(path);
  Context ctx = Context::withTimeout(Context::background(), m_limits.thumbnail);
  auto run = execCommandContext(ctx, ffmpeg, media::thumbnailArgs(path, atSeconds, output)).run();
  if (!run) return failf("thumbnail extraction failed: {}: {}", "", run.error().message());
  if (run->killedByUs) return fail(timedOut("thumbnail extraction failed", ctx, m_limits.thumbnail));
  // Unlike the waveform, a failed exit matters here, since the answer is the path of a file that
  // FFmpeg should have written.
  if (!run->success())
    return failf("thumbnail extraction failed: {}: {}", run->stdoutText + run->stderrText,
                 describeExit(*run));
  // The folder is private: only this file is handed to the web view.
  m_allow.AllowOnlyFile(output);
  return output;
}

Result<std::string> VideoService::thumbnailFolder() {
  // Held over both the check and the creation, so that two calls at once end up with the same
  // folder.
  std::lock_guard lock(m_thumbMutex);
  if (!m_thumbDir.empty()) {
    // Checked again on each call, because the folder can vanish or be replaced while the program
    // runs. If it no longer passes, its name is forgotten and a new one is made.
    if (media::isPrivateFolderOfOurs(m_thumbDir)) return m_thumbDir;
    m_thumbDir.clear();
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the system names no temporary directory. If the folder cannot be made
  // the error goes to the caller, and the next call tries again.
  RV_TRY(m_thumbDir, makeTempDir(ec ? std::string("/tmp") : tmp.string(), "reelvane-thumbs-"));
  return m_thumbDir;
}

}  // namespace rv
