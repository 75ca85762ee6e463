#include "jobs/sound.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace rv::jobs {

namespace {

// The limiter looks at 192 kHz samples, so what it holds under its limit are
// (nearly) the true peaks; latency compensation keeps the sound in step with
// the picture, no auto-levelling keeps the gain the user chose wherever the
// limiter is not needed.
constexpr std::string_view kBoostLimiter =
    "aresample=192000,alimiter=limit=0.794:attack=1:release=60:level=false:latency=true";

bool boosts(double volume) { return volume > 1.004; }  // what prints as 1.00 is no boost

// The downmix and gain of one source.
std::string gainSteps(double volume, int channels) {
  std::string out;
  // aformat makes FFmpeg insert its own downmix (the standard matrix; an
  // unlabelled 6-channel source is taken as 5.1).
  if (channels > 2) out += "aformat=channel_layouts=stereo,";
  out += fmt::format("volume={:.2f}", volume);
  return out;
}

// The fades of a sound that starts at 0 and ends at `end` (0: not known).
std::string fadeSteps(double fadeIn, double fadeOut, double end) {
  std::string out;
  if (fadeIn > 0) out += fmt::format(",afade=t=in:st=0:d={:.3f}", end > 0 ? std::min(fadeIn, end) : fadeIn);
  if (fadeOut > 0 && end > 0) {
    const double d = std::min(fadeOut, end);
    out += fmt::format(",afade=t=out:st={:.3f}:d={:.3f}", end - d, d);
  }
  return out;
}

// Where the music stops sounding in the output (its fade-out ends there).
double musicEnd(const SoundMix& mix) {
  const MusicBed& bed = *mix.bed;
  if (bed.loop || bed.length <= 0) return mix.length;
  if (mix.length <= 0) return bed.length;
  return std::min(bed.length, mix.length);
}

std::string musicChain(const SoundMix& mix, bool wholeSongLooped) {
  const MusicBed& bed = *mix.bed;
  std::string out = fmt::format("[{}]{},aresample={}", bed.music.stream, gainSteps(bed.music.volume, bed.music.channels),
                                kMixRate);
  const bool fills = mix.length > 0 && (bed.length <= 0 || bed.length < mix.length);
  if (bed.loop && fills && !wholeSongLooped && bed.length > 0) {
    // The trimmed part exactly, then repeated from memory.
    out += fmt::format(",atrim=duration={:.3f},aloop=loop=-1:size={}", bed.length,
                       static_cast<long long>(std::llround(bed.length * kMixRate)));
  } else if (!bed.loop && fills) {
    out += ",apad";
  }
  if (mix.length > 0) out += fmt::format(",atrim=duration={:.3f}", mix.length);
  return out + fadeSteps(bed.fadeIn, bed.fadeOut, musicEnd(mix));
}

}  // namespace

std::string soundChain(const SoundChain& chain) {
  std::string out = gainSteps(chain.volume, chain.channels);
  out += fadeSteps(chain.fadeIn, chain.fadeOut, chain.length);
  if (boosts(chain.volume)) out += fmt::format(",{}", kBoostLimiter);
  return out;
}

std::string soundMixGraph(const SoundMix& mix, bool wholeSongLooped) {
  if (!mix.bed) {
    if (!mix.original) return "anullsrc=r=44100:cl=stereo";
    return fmt::format("[{}]{}", mix.original->stream,
                       soundChain({mix.original->volume, mix.original->channels}));
  }
  std::string music = musicChain(mix, wholeSongLooped);
  if (!mix.original) {
    if (boosts(mix.bed->music.volume)) music += fmt::format(",{}", kBoostLimiter);
    return music;
  }
  const SoundSource& original = *mix.original;
  std::string graph;
  if (mix.ducking > 0) {
    // The key is the original before its gain: the music dips under speech
    // however low the user set the speech itself. A fast attack catches the
    // first syllable; the slow release keeps the music down between words.
    graph += fmt::format("[{}]{}", original.stream, original.channels > 2 ? "aformat=channel_layouts=stereo," : "");
    graph += fmt::format("asplit=2[rv_key][rv_voice];[rv_voice]volume={:.2f}[rv_orig];", original.volume);
    graph += music + "[rv_bed];";
    graph += fmt::format(
        "[rv_bed][rv_key]sidechaincompress=threshold=0.01:ratio=20:attack=10:release=400:makeup=1:mix={:.2f}[rv_music];",
        std::clamp(mix.ducking, 0.0, 1.0));
  } else {
    graph += fmt::format("[{}]{}[rv_orig];", original.stream, gainSteps(original.volume, original.channels));
    graph += music + "[rv_music];";
  }
  // Summed at full level (no normalising by the number of inputs), so each
  // sound keeps the level the user set; the limiter holds the sum's peaks.
  graph += fmt::format("[rv_orig][rv_music]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,{}",
                       kBoostLimiter);
  return graph;
}

Json soundMixRecord(const SoundMix& mix) {
  Json inputs = Json::array();
  if (mix.original) {
    Json o = Json::object();
    o["role"] = "original";
    o["stream"] = mix.original->stream;
    o["level"] = mix.original->volume;
    inputs.push_back(std::move(o));
  }
  if (mix.bed) {
    Json m = Json::object();
    m["role"] = "music";
    m["stream"] = mix.bed->music.stream;
    m["level"] = mix.bed->music.volume;
    m["length"] = mix.bed->length;
    m["fade_in"] = mix.bed->fadeIn;
    m["fade_out"] = mix.bed->fadeOut;
    m["fill"] = mix.bed->loop ? "loop" : "silence";
    inputs.push_back(std::move(m));
  }
  Json j = Json::object();
  j["inputs"] = std::move(inputs);
  j["ducking"] = mix.ducking;
  j["length"] = mix.length;
  return j;
}

std::vector<std::string> musicInputOptions(double start, double part, double length, bool wholeSongLooped) {
  if (wholeSongLooped) return {"-stream_loop", "-1"};
  std::vector<std::string> args;
  const double read = length > 0 && part > 0 ? std::min(length, part) : std::max(length, part);
  if (start > 0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", start)});
  if (read > 0) args.insert(args.end(), {"-t", fmt::format("{:.3f}", read)});
  return args;
}

bool loopsTooLongPart(const SoundMix& mix, bool wholeSongLooped) {
  return mix.bed && mix.bed->loop && !wholeSongLooped && mix.bed->length > kLongestLoopedPart &&
         mix.bed->length < mix.length;
}

std::string loopTooLongMessage(std::string_view musicName) {
  return fmt::format("The chosen part of {} is longer than {:g} minutes, too long to repeat — loop the whole song, "
                     "or choose Silence after the music",
                     musicName, kLongestLoopedPart / 60);
}

}  // namespace rv::jobs
