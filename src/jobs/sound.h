// The sound chain every export's audio goes through before its encoder (and
// before loudness normalisation): the stereo downmix, the user's gain and,
// for a boost, a true-peak limiter. One place, so that every producer that
// mixes or boosts sound gets the same ceiling.
#pragma once

#include <string>

namespace rv::jobs {

// The ceiling a boosted sound is limited to, in dBTP. The limiter itself
// works at -2 dB at 192 kHz: the resampling to the output rate and the AAC
// encoder add up to about half a decibel of overshoot.
inline constexpr double kBoostCeilingDbtp = -1.0;

struct SoundChain {
  double volume = 1;   // gain factor (1 = unchanged)
  int channels = 0;    // of the source; 0 when not known
};

// The -filter:a value: "[aformat=channel_layouts=stereo,]volume=%.2f" and,
// when the volume is above 1, ",aresample=192000,alimiter=…". A source of
// more than two channels is folded down first, so that loudness measured
// after this chain is the loudness of what is delivered. Volume 1 or below
// on a stereo or mono source is exactly "volume=%.2f". Any thread.
std::string soundChain(const SoundChain& chain);

}  // namespace rv::jobs
