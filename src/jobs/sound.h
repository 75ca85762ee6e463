// The sound chain every export's audio goes through before its encoder (and
// before loudness normalisation): the stereo downmix, the user's gain and,
// for a boost, a true-peak limiter. One place, so that every producer that
// mixes or boosts sound gets the same ceiling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rv::jobs {

// The ceiling a boosted sound is limited to, in dBTP. The limiter itself
// works at -2 dB at 192 kHz: the resampling to the output rate and the AAC
// encoder add up to about half a decibel of overshoot.
inline constexpr double kBoostCeilingDbtp = -1.0;

struct SoundChain {
  double volume = 1;   // gain factor (1 = unchanged)
  int channels = 0;    // of the source; 0 when not known
  double fadeIn = 0;   // seconds from the start; 0 = none
  double fadeOut = 0;  // seconds before `length`; 0 = none
  double length = 0;   // the sound's length in the output; 0 = not known (no fade-out)
};

// The -filter:a value: "[aformat=channel_layouts=stereo,]volume=%.2f" and,
// when the volume is above 1, ",aresample=192000,alimiter=…". A source of
// more than two channels is folded down first, so that loudness measured
// after this chain is the loudness of what is delivered. Volume 1 or below
// on a stereo or mono source is exactly "volume=%.2f". Fades come after the
// gain ("afade=t=in…", "afade=t=out…" ending at `length`). Any thread.
std::string soundChain(const SoundChain& chain);

}  // namespace rv::jobs

namespace rv::jobs {

// One sound of a mix: an input stream as FFmpeg names it ("0:a:1"), its gain
// and its channel count (0 when not known).
struct SoundSource {
  std::string stream;
  double volume = 1;
  int channels = 0;
};

// The music bed: one trimmed sound laid under the picture (and under the
// video's own sound when that is kept).
struct MusicBed {
  SoundSource music;
  double length = 0;  // the trimmed music's length in seconds; 0 = not known
  double fadeIn = 0;  // seconds from its start
  double fadeOut = 0; // seconds before its end (the output's end when it fills it)
  // Repeat the trimmed music until the output ends; else silence after it.
  bool loop = false;
};

// The sound of an export made of the video's own sound and/or a music bed.
struct SoundMix {
  std::optional<SoundSource> original;  // the video's own sound, when kept
  std::optional<MusicBed> bed;
  // 0..1: how far the music dips under the original sound while it sounds
  // (the share of the sidechain compressor's output); 0 = no ducking.
  double ducking = 0;
  double length = 0;  // the output's length in seconds; 0 = not known
};

// The sample rate the mix is made at (the exports' AAC rate).
inline constexpr int kMixRate = 44100;
// The longest trimmed music the mix repeats in memory (aloop keeps the whole
// part): 5 minutes, about 100 MiB of samples. A whole song is repeated by
// reading the file again (-stream_loop), at no cost in memory.
inline constexpr double kLongestLoopedPart = 300;

// The -filter_complex graph of a mix, without an output label (the caller
// appends its own filters and label, e.g. ",loudnorm=…[aout]"). Each source
// goes through the same steps as soundChain (downmix, gain); the music is
// brought to kMixRate, repeated or padded with silence, cut to the output's
// length and faded; with ducking the original's unscaled sound keys a
// sidechain compressor on the music; the sum goes through the boost limiter
// (two sounds at unity can pass full scale). `wholeSongLooped`: the caller
// reads the whole music file repeatedly (-stream_loop -1), so no aloop is
// needed. Any thread.
std::string soundMixGraph(const SoundMix& mix, bool wholeSongLooped = false);

// The receipt's record of a mix's settings (snake_case keys): the inputs'
// roles, levels, fades and fill, the ducking amount.
Json soundMixRecord(const SoundMix& mix);

// The input options before "-i MUSIC" for a bed whose part starts `start`
// seconds in: "-stream_loop -1" when the whole song is repeated; else
// "-ss START" (when above 0) and "-t" of what the mix uses (the part, or less
// when the output is shorter), so that a three-hour song under a minute of
// video costs a minute of decoding. `part`, `length`: 0 = not known.
std::vector<std::string> musicInputOptions(double start, double part, double length, bool wholeSongLooped);

// Whether the mix repeats a trimmed part longer than kLongestLoopedPart from
// memory: such a mix is refused with the sentence of loopTooLongMessage.
bool loopsTooLongPart(const SoundMix& mix, bool wholeSongLooped);
std::string loopTooLongMessage(std::string_view musicName);

}  // namespace rv::jobs
