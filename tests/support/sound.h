// Sound for the tests, with Debian's ffmpeg and espeak-ng: an output's RMS
// level over a stretch of it and its EBU R128 loudness; a voice (two spoken
// phrases between pauses) under a test picture, and a steady music bed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "core/process.h"
#include "support/fixtures.h"

namespace rv::testsupport {

// The RMS level (dBFS, all channels) of a file's first sound between two
// times; -200 for digital silence.
inline double rmsLevel(const std::string& path, double from, double to) {
  auto r = execCommand("/usr/bin/ffmpeg",
                       {"-nostdin", "-nostats", "-i", path, "-map", "0:a:0", "-af",
                        fmt::format("atrim=start={:.3f}:end={:.3f},astats=measure_perchannel=none:measure_overall=RMS_level",
                                    from, to),
                        "-f", "null", "-"})
               .run();
  EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
  if (!r) return 0;
  std::smatch m;
  if (!std::regex_search(r->stderrText, m, std::regex(R"(RMS level dB: (-?[0-9.]+|-inf))"))) {
    ADD_FAILURE() << "no RMS level in " << r->stderrText;
    return 0;
  }
  return m[1] == "-inf" ? -200 : std::stod(m[1]);
}

struct Loudness {
  double integrated = 0;  // LUFS
  double truePeak = 0;    // dBTP
};

// FFmpeg's own EBU R128 meter over the first audio stream of a file.
inline Loudness measureLoudness(const std::string& path, const std::string& filterBefore = "") {
  const std::string filter = (filterBefore.empty() ? "" : filterBefore + ",") + "ebur128=peak=true";
  auto r = execCommand("/usr/bin/ffmpeg", {"-nostdin", "-nostats", "-i", path, "-map", "0:a:0", "-af", filter, "-f",
                                           "null", "-"})
               .run();
  EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
  if (!r) return {};
  const std::string& text = r->stderrText;
  Loudness out;
  std::smatch m;
  const size_t summary = text.rfind("Summary:");
  const std::string tail = summary == std::string::npos ? text : text.substr(summary);
  if (std::regex_search(tail, m, std::regex(R"(I:\s+(-?[0-9.]+|-inf) LUFS)"))) out.integrated = std::stod(m[1]);
  else ADD_FAILURE() << "no integrated loudness in " << tail;
  if (std::regex_search(tail, m, std::regex(R"(True peak:\s+Peak:\s+(-?[0-9.]+|-inf) dBFS)")))
    out.truePeak = std::stod(m[1]);
  else ADD_FAILURE() << "no true peak in " << tail;
  return out;
}

// A video whose sound is a voice: 1 s of silence, a phrase, 3 s of silence,
// a phrase, 3 s of silence (espeak-ng, mono AAC), under a testsrc picture of
// `size`; where each phrase lies is kept for the measurements.
struct SpokenVideo {
  std::string video;
  double firstFrom = 0, firstTo = 0, secondFrom = 0, secondTo = 0, length = 0;
};

inline double wavSeconds(const std::string& path) {
  auto r = execCommand("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
               .run();
  EXPECT_TRUE(r.has_value() && r->exitCode == 0);
  return r && r->exitCode == 0 ? std::stod(r->stdoutText) : 0;
}

inline SpokenVideo makeSpokenVideo(const TempDir& dir, const std::string& size = "64x48") {
  const std::string a = dir.file("phrase-a.wav"), b = dir.file("phrase-b.wav");
  for (auto [path, text] : {std::pair{a, "This is the first sentence of the voice over, spoken slowly."},
                            std::pair{b, "And here is the second one, after a pause."}}) {
    auto r = execCommand("/usr/bin/espeak-ng", {"-w", path, text}).run();
    EXPECT_TRUE(r.has_value() && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
  }
  SpokenVideo v;
  v.firstFrom = 1;
  v.firstTo = 1 + wavSeconds(a);
  v.secondFrom = v.firstTo + 3;
  v.secondTo = v.secondFrom + wavSeconds(b);
  v.length = v.secondTo + 3;
  v.video = dir.file("voice.mp4");
  ffmpegMake({"-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate=25:duration={:.3f}", size, v.length), "-i", a,
              "-i", b, "-filter_complex",
              "[1:a]adelay=1000:all=1,apad=pad_dur=3[p1];[p1][2:a]concat=n=2:v=0:a=1,apad=pad_dur=3,"
              "aresample=44100,aformat=channel_layouts=mono[voice]",
              "-map", "0:v", "-map", "[voice]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-t", fmt::format("{:.3f}", v.length), v.video});
  return v;
}

// The music: a chord and pink noise, steady, louder than the ducking's 0.01
// threshold but well under full scale.
inline void makeMusicBed(const std::string& path, double seconds) {
  ffmpegMake({"-f", "lavfi", "-i",
              fmt::format("aevalsrc='0.15*sin(2*PI*220*t)+0.1*sin(2*PI*330*t)|0.15*sin(2*PI*277*t)+0.1*sin(2*"
                          "PI*440*t)':s=44100:d={:.3f}",
                          seconds),
              "-f", "lavfi", "-i", fmt::format("anoisesrc=color=pink:amplitude=0.05:seed=3:d={:.3f}", seconds),
              "-filter_complex", "[1:a]aformat=channel_layouts=stereo[n];[0:a][n]amix=inputs=2:normalize=0", "-c:a",
              "pcm_s16le", path});
}

// The ducked music alone (the voice kept at level 0) of an output made over
// `v`: the music's level inside each phrase (past its first syllable) and
// between them (past the compressor's release); the dip between the two lies
// in [minDip, maxDip] dB.
inline void expectDipUnderSpeech(const std::string& output, const SpokenVideo& v, double minDip, double maxDip) {
  for (auto [from, to] : {std::pair{v.firstFrom + 0.3, v.firstTo - 0.2}, std::pair{v.secondFrom + 0.3, v.secondTo - 0.2}}) {
    const double speech = rmsLevel(output, from, to);
    const double pause = rmsLevel(output, v.firstTo + 1.2, v.secondFrom - 0.1);
    std::printf("[ ducking ] music %.1f dB during speech, %.1f dB between phrases\n", speech, pause);
    EXPECT_GE(pause - speech, minDip);
    EXPECT_LE(pause - speech, maxDip);
  }
}

// A 2 s music bed faded in and out over 0.5 s each, alone (the voice at level
// 0) over `v`: the output lasts as long as the video, starts in silence, and
// either loops (`soundsLate`: heard 4 s in, faded to silence at the end) or
// falls silent after the music's own fade-out.
inline void expectShortBedFaded(const std::string& output, const SpokenVideo& v, bool soundsLate) {
  const double length = wavSeconds(output);
  EXPECT_NEAR(length, v.length, 0.2) << "the video runs to its end";
  EXPECT_LT(rmsLevel(output, 0, 0.02), -45) << "the fade-in starts in silence";
  EXPECT_GT(rmsLevel(output, 0.6, 1.5), -30) << "then the music sounds";
  const double late = rmsLevel(output, 4, 5);
  if (soundsLate) {
    EXPECT_GT(late, -30) << "the loop goes on";
    // The last 15 ms: a length rounded up to whole frames leaves the fade's
    // end a few milliseconds before it.
    EXPECT_LT(rmsLevel(output, length - 0.015, length), -45) << "the fade-out ends in silence";
  } else {
    EXPECT_LT(late, -80) << "silence after the music";
    EXPECT_LT(rmsLevel(output, 1.97, 2.0), -45) << "the fade-out at the music's own end";
  }
}

}  // namespace rv::testsupport
