#include "jobs/sound.h"

#include <fmt/format.h>

namespace rv::jobs {

std::string soundChain(const SoundChain& chain) {
  std::string out;
  // aformat makes FFmpeg insert its own downmix (the standard matrix; an
  // unlabelled 6-channel source is taken as 5.1).
  if (chain.channels > 2) out += "aformat=channel_layouts=stereo,";
  out += fmt::format("volume={:.2f}", chain.volume);
  if (chain.volume > 1.004) {  // what prints as 1.00 is no boost
    // The limiter looks at 192 kHz samples, so what it holds under its
    // limit are (nearly) the true peaks; latency compensation keeps the
    // sound in step with the picture, no auto-levelling keeps the gain the
    // user chose wherever the limiter is not needed.
    out += ",aresample=192000,alimiter=limit=0.794:attack=1:release=60:level=false:latency=true";
  }
  return out;
}

}  // namespace rv::jobs
