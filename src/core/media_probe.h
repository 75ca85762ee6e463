#pragma once
// What a service that works on media may ask of an input file without holding
// the media layer: its length and its default sound stream. The video service
// gives the probe (VideoService::mediaProbe), bounded by its probe limit.

#include <functional>
#include <optional>
#include <string>

namespace rv {

struct MediaFacts {
  double seconds = 0;  // 0 when unknown
  bool hasAudio = false;
  int audioStream = 0;  // ordinal of the default audio stream (-map N:a:<this>)
  int audioChannels = 0;
};

// nullopt when the file cannot be probed.
using MediaProbe = std::function<std::optional<MediaFacts>(const std::string& path)>;

}  // namespace rv
