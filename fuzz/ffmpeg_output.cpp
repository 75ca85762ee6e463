// What FFmpeg and ffprobe print, through every parser that reads it: ffprobe's
// JSON document (media::parseProbeOutput), the stream summary of `ffmpeg -i`
// (media::parseFFmpegSummary), the encoder list (selectVideoEncoder), and the
// -progress stream split into lines (jobs::LineSplitter, fed in chunks whose
// sizes the input's first byte sets) into jobs::parseProgressLine and the
// editors' progress events (media::parseProgress), with standard error kept
// by jobs::ErrorOutput. The tool's output comes from a file the user chose,
// so its metadata is outside input. Properties: no crash; a probe result is
// consistent; a progress event's percentage lies in 0..99.
#include <cmath>
#include <string>

#include "core/json.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fuzz_support.h"
#include "jobs/pipeline.h"
#include "media/video_internal.h"

namespace {

using namespace rv;

void checkInfo(const MediaInfo& info) {
  if (info.audioOnly != (info.hasAudio && !info.hasVideo)) fuzz::broken("audioOnly disagrees with the streams");
  (void)dumpJson(Json(info));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all = fuzz::text(data, size);

  if (auto info = media::parseProbeOutput(all)) checkInfo(*info);
  checkInfo(media::parseFFmpegSummary(all));

  std::string encoder = selectVideoEncoder(all);
  if (!encoder.empty() && all.find(encoder) == std::string_view::npos) fuzz::broken("an encoder not in the list");

  size_t chunk = size ? static_cast<unsigned char>(all[0]) % 64 + 1 : 1;
  double expected = size > 1 ? static_cast<unsigned char>(all[1]) / 4.0 : 0;
  jobs::ErrorOutput errors;
  jobs::LineSplitter lines([&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) fuzz::broken("a line with a newline");
    errors.addLine(line);
    auto report = jobs::parseProgressLine(line);
    if (report.outTime && !(*report.outTime >= 0)) fuzz::broken("a negative or NaN progress time");
    if (auto payload = media::parseProgress(line, expected)) {
      double percent = (*payload)["percent"].get<double>();
      if (!(percent >= 0 && percent <= 99)) fuzz::broken("a progress percentage outside 0..99");
      (void)dumpJson(*payload);
    }
  });
  for (size_t pos = 0; pos < size; pos += chunk) lines.feed(all.substr(pos, chunk));
  lines.finish();
  (void)errors.text();
  return 0;
}
