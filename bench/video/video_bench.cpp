// VideoService's overhead over bare FFmpeg, as ratios measured in one run.
//
//   make   MakeVideoFromImage (a 3000x2000 image to a 1080x1920 export, 120 s
//          of audio, the whole call: probe, staging, archiving and hashing,
//          FFmpeg, commit) against the bare per-frame ffmpeg command (the
//          image decoded and composed again for every frame, as the export
//          did before; its frames are the same, see
//          tests/media/exports_test.cpp) and against the bare composed-once
//          command (the exact list the job runner spawns). FFmpeg's own peak
//          RSS of both bare commands is compared too.
//   loud   the same export with loudness normalisation ("social": a
//          measuring run of loudnorm, then loudnorm with the measured values)
//          against the same export without it, on 120 s of music-like sound.
//   wave   GenerateWaveformData of 10 minutes of audio against the same
//          decode piped through cat, and against the same call holding the
//          whole decode as text and as reals (the plain reading of "read all
//          samples, then bucket"); audiowaveform too when it is installed.
//
//   mix    ReplaceVideoAudio of a 60 s 720x1280 video with its own sound kept
//          under 120 s of music (ducking, fades, loudness off) against the
//          same export with the replacement only (goal <= 1.2).
//   huge   a 12000x9000 photo with 60 s of audio cropped and scaled to
//          1080x1920 against the bare command that scales the photo first
//          (goal <= 1.05), and the peak RSS of the export's FFmpeg (goal
//          <= 600 MiB).
//
// A and B alternate; each figure is the median of the pair ratios. Peak RSS
// is measured per run in a child process (our side only; FFmpeg's own memory
// is reported separately).
//
//   video_bench [pairs [make|wave|loud|mix|huge]]   (default 3 pairs for make and loud, 7 for wave)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../common/bench_support.h"
#include "core/events.h"
#include "core/process.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_internal.h"
#include "media/video_service.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_self;  // this program, re-run for the measured children

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long selfPeakKiB() { return rv::bench::peakKiB("self"); }
using rv::bench::median;
using rv::bench::peakKiB;

void make(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = rv::execCommand("/usr/bin/ffmpeg", all).run();
  if (!r || r->exitCode != 0) {
    fmt::print(stderr, "fixture failed: {}\n", r ? r->stderrText : r.error().message());
    std::exit(1);
  }
}

struct Service {
  std::unique_ptr<rv::FFmpegService> ffmpeg;
  std::unique_ptr<rv::fileaccess::Manager> files;
  rv::AllowList allow;
  std::unique_ptr<rv::VideoService> video;
  explicit Service(const fs::path& work) {
    rv::FFmpegServiceOptions o;
    o.executablePath = "";
    o.localBinDir = (work / "localbin").string();
    ffmpeg = std::make_unique<rv::FFmpegService>(std::move(o));
    (void)ffmpeg->ServiceStartup(rv::Context::background());
    (void)ffmpeg->WaitReady(rv::Context::background());
    files = std::move(*rv::fileaccess::Manager::New((work / "data").string()));
    video = std::make_unique<rv::VideoService>(*ffmpeg, *files, allow);
  }
};

rv::ImageVideoOpts makeOpts(const fs::path& dir, const std::string& output) {
  rv::ImageVideoOpts o;
  o.imagePath = (dir / "image.png").string();
  o.audioPath = (dir / "audio.mp3").string();
  o.outputPath = output;
  o.outputW = 1080, o.outputH = 1920;
  o.volume = 1;
  o.quality = "fast";
  return o;
}

// A 108 MP phone photo (12000x9000) with 60 s of sound, cropped to 9:16 on
// the photo as the editor computes it and scaled to 1080x1920.
rv::ImageVideoOpts hugeOpts(const fs::path& dir, const std::string& output) {
  rv::ImageVideoOpts o = makeOpts(dir, output);
  o.imagePath = (dir / "huge.jpg").string();
  o.audioPath = (dir / "sixty.mp3").string();
  o.cropW = 5063, o.cropH = 9000, o.cropX = 3469, o.cropY = 0;
  return o;
}

void removeExport(const std::string& output) {
  std::error_code ec;
  fs::remove(output, ec);
  fs::remove(output + ".provenance.json", ec);
  fs::remove_all(output + ".provenance", ec);
}

// ---- Children: one measured call each; print "<seconds> <peak KiB>" ----------

int child(const std::string& mode, const fs::path& dir, const std::string& arg) {
  Service s(dir / ("svc-" + std::to_string(getpid())));
  long before = selfPeakKiB();
  auto start = Clock::now();
  if (mode == "make" || mode == "make-loud" || mode == "make-huge") {
    rv::ImageVideoOpts opts = mode == "make-huge" ? hugeOpts(dir, arg) : makeOpts(dir, arg);
    if (mode == "make-loud") opts.loudness = "social";
    auto r = s.video->MakeVideoFromImage(opts);
    if (!r) {
      fmt::print(stderr, "MakeVideoFromImage: {}\n", r.error().message());
      return 1;
    }
  } else if (mode == "replace" || mode == "mix") {
    rv::ReplaceAudioOpts o;
    o.videoPath = (dir / "voiced.mp4").string();
    o.audioPath = (dir / "audio.mp3").string();
    o.outputPath = arg;
    o.quality = "fast";
    if (mode == "mix") {
      o.keepOriginal = true;
      o.ducking = 0.8;
      o.fadeIn = 1;
      o.fadeOut = 2;
      o.volume = 0.8;
    }
    auto r = s.video->ReplaceVideoAudio(o);
    if (!r) {
      fmt::print(stderr, "ReplaceVideoAudio: {}\n", r.error().message());
      return 1;
    }
  } else if (mode == "wave") {
    auto r = s.video->GenerateWaveformData(arg, 800);
    if (!r || r->size() != 800) return 1;
  } else if (mode == "wave-collect") {
    // Everything in memory: the whole decode as text, then as reals.
    auto r = rv::execCommand(s.ffmpeg->FFmpegPath(), rv::media::waveformArgs(arg)).run();
    if (!r) return 1;
    const std::string& bytes = r->stdoutText;
    std::vector<double> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      int16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      samples[i] = v * (1.0 / 32768);
    }
    const size_t n = samples.size();
    const double step = static_cast<double>(n) / 800;
    std::vector<double> out(800);
    double peak = 0;
    for (int i = 0; i < 800; ++i) {
      auto a = static_cast<size_t>(i * step), b = std::min(n, static_cast<size_t>((i + 1) * step));
      for (size_t k = a; k < b; ++k) out[i] = std::max(out[i], std::abs(samples[k]));
      peak = std::max(peak, out[i]);
    }
    if (peak > 0)
      for (auto& v : out) v /= peak;
  } else if (mode != "idle") {
    return 2;
  }
  double took = seconds(Clock::now() - start);
  fmt::print("{} {} {}\n", took, selfPeakKiB(), before);
  return 0;
}

struct Measured {
  double seconds = 0;
  long peakKiB = 0;      // the measured process's own peak
  long childrenKiB = 0;  // a second process's peak (FFmpeg), where there is one
};

// Runs this program in a child mode and reads what it printed.
Measured runChild(const std::string& mode, const fs::path& dir, const std::string& arg) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> store = {g_self, "--child", mode, dir.string(), arg};
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, g_self.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "child {} failed\n", mode);
    std::exit(1);
  }
  Measured m;
  long before = 0;
  std::sscanf(text.c_str(), "%lf %ld %ld", &m.seconds, &m.peakKiB, &before);
  return m;
}

// n alternating pairs of two child modes, each writing a fresh output that
// is removed after it is timed: the ratios a/b and each side's seconds.
struct Pairs {
  std::vector<double> ratios, a, b;
};
Pairs alternatingPairs(int n, const fs::path& dir, const std::string& modeA, const std::string& modeB) {
  Pairs p;
  for (int i = 0; i < n; ++i) {
    const std::string outA = (dir / fmt::format("{}{}.mp4", modeA, i)).string();
    const std::string outB = (dir / fmt::format("{}{}.mp4", modeB, i)).string();
    Measured a = runChild(modeA, dir, outA);
    Measured b = runChild(modeB, dir, outB);
    p.ratios.push_back(a.seconds / b.seconds);
    p.a.push_back(a.seconds);
    p.b.push_back(b.seconds);
    removeExport(outA);
    removeExport(outB);
  }
  return p;
}

// Runs programs joined by pipes (stdout of one into the next, the last to
// /dev/null) and waits; returns the wall time and the largest peak RSS.
Measured runPipeline(const std::vector<std::vector<std::string>>& stages) {
  auto start = Clock::now();
  std::vector<pid_t> pids;
  int prevRead = -1;
  for (size_t i = 0; i < stages.size(); ++i) {
    int p[2] = {-1, -1};
    bool last = i + 1 == stages.size();
    if (!last && pipe(p) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (prevRead >= 0) posix_spawn_file_actions_adddup2(&fa, prevRead, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (last) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store = stages[i];
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
    if (prevRead >= 0) close(prevRead);
    if (!last) {
      close(p[1]);
      prevRead = p[0];
    }
  }
  // Sampled while they run: VmHWM only grows, so the last sample before a
  // process exits is its peak (within one sampling interval of growth).
  Measured m;
  std::vector<long> peaks(pids.size(), 0);
  std::vector<bool> done(pids.size(), false);
  size_t left = pids.size();
  while (left > 0) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      long kib = peakKiB(std::to_string(pids[i]));
      int status;
      if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        done[i] = true;
        --left;
      } else if (kib > 0) {
        peaks[i] = std::max(peaks[i], kib);
      }
    }
    if (left > 0) usleep(5000);
  }
  m.seconds = seconds(Clock::now() - start);
  m.peakKiB = peaks.back();  // the last stage (cat, or a lone ffmpeg)
  m.childrenKiB = peaks.front();
  return m;
}

void report(const char* what, const std::vector<double>& ratios) {
  fmt::print("{:<58} median {:.3f}  (pairs: {:.3f})\n", what, median(ratios), fmt::join(ratios, " "));
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4]);
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 0;
  const std::string only = argc > 2 ? argv[2] : "";  // "make" or "wave": that part alone

  char tmpl[] = "/tmp/rv-video-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fmt::print("video bench in {}\n", dir.string());
  // A photo-sized picture, cropped and scaled to the 1080x1920 export.
  make({"-f", "lavfi", "-i", "testsrc=size=3000x2000", "-frames:v", "1", (dir / "image.png").string()});
  make({"-f", "lavfi", "-i", "sine=frequency=440:duration=120", "-ac", "2", "-b:a", "192k",
        (dir / "audio.mp3").string()});
  make({"-f", "lavfi", "-i", "sine=frequency=220:duration=600", "-ac", "2", "-b:a", "128k",
        (dir / "ten-minutes.mp3").string()});

  Service s(dir / "svc-main");
  const std::string ffmpeg = s.ffmpeg->FFmpegPath();
  const std::string tenMinutes = (dir / "ten-minutes.mp3").string();

  // ---- wave ----
  if (only.empty() || only == "wave") {
    const int n = pairs ? pairs : 7;
    std::vector<double> vsCat, vsCollect;
    std::vector<long> oursKiB, collectKiB, catKiB;
    std::vector<long> idleKiB;
    std::vector<std::string> decode = {ffmpeg};
    for (auto& a : rv::media::waveformArgs(tenMinutes)) decode.push_back(a);
    for (int i = 0; i < n; ++i) {
      idleKiB.push_back(runChild("idle", dir, tenMinutes).peakKiB);
      Measured a = runChild("wave", dir, tenMinutes);
      Measured b = runPipeline({decode, {"cat"}});
      Measured c = runChild("wave-collect", dir, tenMinutes);
      vsCat.push_back(a.seconds / b.seconds);
      vsCollect.push_back(a.seconds / c.seconds);
      oursKiB.push_back(a.peakKiB);
      collectKiB.push_back(c.peakKiB);
      catKiB.push_back(b.peakKiB);
    }
    fmt::print("\nGenerateWaveformData, 10 min of audio (4.8 M samples), {} rounds\n", n);
    report("time: GenerateWaveformData / (ffmpeg | cat)", vsCat);
    report("time: GenerateWaveformData / collect-all-then-bucket", vsCollect);
    auto idle = median(std::vector<double>(idleKiB.begin(), idleKiB.end()));
    fmt::print("peak RSS: ours {:.0f} KiB over an idle service ({:.0f} KiB); collect-all {:.0f} KiB over it; cat {:.0f} KiB\n",
               median(std::vector<double>(oursKiB.begin(), oursKiB.end())) - idle, idle,
               median(std::vector<double>(collectKiB.begin(), collectKiB.end())) - idle,
               median(std::vector<double>(catKiB.begin(), catKiB.end())));
    const std::string aw = rv::lookPath("audiowaveform", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (aw.empty()) {
      fmt::print("audiowaveform: not installed (Debian 12's archive has no audiowaveform package); skipped\n");
    } else {
      std::vector<double> vsAw;
      for (int i = 0; i < n; ++i) {
        Measured a = runChild("wave", dir, tenMinutes);
        Measured b = runPipeline({{aw, "-i", tenMinutes, "-o", (dir / "wave.dat").string(), "-b", "16"}});
        vsAw.push_back(a.seconds / b.seconds);
      }
      report("time: GenerateWaveformData / audiowaveform", vsAw);
    }
  }

  // ---- make ----
  if (only.empty() || only == "make") {
    const int n = pairs ? pairs : 3;
    auto info = s.video->GetMediaInfo((dir / "audio.mp3").string());
    double probed = info ? info->duration : 0;
    // The bare commands, with the user's paths: the per-frame command (the
    // image decoded and composed for every frame, as exports did before) and
    // the composed-once command the job runner spawns now.
    auto bare = [&](const std::string& output, rv::media::StillFeed feed) -> std::vector<std::string> {
      auto args = rv::media::imageVideoArgs(makeOpts(dir, output), probed, rv::videoEncoderArgs("fast", true), feed);
      if (!args) return {};
      std::vector<std::string> cmd = {ffmpeg};
      const std::string out = args->back();
      args->pop_back();
      for (auto& x : rv::jobs::jobArguments(*args, out)) cmd.push_back(x);
      return cmd;
    };
    std::vector<double> vsPerFrame, vsComposed;
    std::vector<long> oursKiB, perFrameKiB, composedKiB;
    std::vector<double> perFrameSeconds, oursSeconds;
    for (int i = 0; i < n; ++i) {
      const std::string outA = (dir / fmt::format("a{}.mp4", i)).string();
      const std::string outB = (dir / fmt::format("b{}.mp4", i)).string();
      const std::string outC = (dir / fmt::format("c{}.mp4", i)).string();
      const auto perFrame = bare(outB, rv::media::StillFeed::PerFrame);
      const auto composed = bare(outC, rv::media::StillFeed::ComposedOnce);
      if (perFrame.empty() || composed.empty()) return 1;
      Measured a = runChild("make", dir, outA);
      Measured b = runPipeline({perFrame});
      Measured c = runPipeline({composed});
      vsPerFrame.push_back(a.seconds / b.seconds);
      vsComposed.push_back(a.seconds / c.seconds);
      oursSeconds.push_back(a.seconds);
      perFrameSeconds.push_back(b.seconds);
      oursKiB.push_back(a.peakKiB);
      perFrameKiB.push_back(b.peakKiB);
      composedKiB.push_back(c.peakKiB);
      removeExport(outA);
      removeExport(outB);
      removeExport(outC);
    }
    auto med = [](const std::vector<long>& v) { return median(std::vector<double>(v.begin(), v.end())); };
    fmt::print("\nMakeVideoFromImage, 3000x2000 image to 1080x1920 + 120 s audio, quality fast, {} rounds\n", n);
    fmt::print("MakeVideoFromImage {:.2f} s, per-frame bare ffmpeg {:.2f} s (medians)\n", median(oursSeconds),
               median(perFrameSeconds));
    report("time: MakeVideoFromImage / per-frame bare ffmpeg (goal <= 0.6)", vsPerFrame);
    report("time: MakeVideoFromImage / its own bare command (composed once)", vsComposed);
    fmt::print("peak RSS: FFmpeg composed once {:.0f} KiB vs per-frame {:.0f} KiB (goal: not above); "
               "our process {:.0f} KiB\n",
               med(composedKiB), med(perFrameKiB), med(oursKiB));
  }

  // ---- loud ----
  if (only.empty() || only == "loud") {
    const int n = pairs ? pairs : 3;
    // Music-like sound: two tones under a slow swell over pink noise (it has
    // a loudness range, unlike a steady tone), in place of the tone.
    make({"-f", "lavfi", "-i",
          "aevalsrc=0.2*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*0.2*t))|0.2*sin(2*PI*550*t)*(0.5+0.5*sin(2*PI*0.2*t)):"
          "s=44100:d=120",
          "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.05:d=120", "-filter_complex",
          "[1:a]aformat=channel_layouts=stereo[n];[0:a][n]amix=inputs=2:normalize=0", "-b:a", "192k",
          (dir / "audio.mp3").string()});
    Pairs p = alternatingPairs(n, dir, "make-loud", "make");
    fmt::print("\nMakeVideoFromImage with loudness normalisation (social), 120 s, quality fast, {} rounds\n", n);
    fmt::print("with loudness {:.2f} s, without {:.2f} s (medians)\n", median(p.a), median(p.b));
    report("time: with loudness / without (goal <= 1.15)", p.ratios);
  }

  // ---- mix ----
  if (only.empty() || only == "mix") {
    const int n = pairs ? pairs : 3;
    if (!fs::exists(dir / "audio.mp3"))
      make({"-f", "lavfi", "-i", "aevalsrc=0.2*sin(2*PI*440*t)|0.2*sin(2*PI*550*t):s=44100:d=120", "-b:a", "192k",
            (dir / "audio.mp3").string()});
    // A voice-like sound: bursts of a tone, two seconds on, one off.
    make({"-f", "lavfi", "-i", "testsrc2=size=720x1280:rate=30:duration=60", "-f", "lavfi", "-i",
          "aevalsrc=0.3*sin(2*PI*180*t)*lt(mod(t\\,3)\\,2):s=44100:d=60", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a", "aac", (dir / "voiced.mp4").string()});
    Pairs p = alternatingPairs(n, dir, "mix", "replace");
    fmt::print("\nReplaceVideoAudio, 60 s 720x1280 with its sound kept under 120 s of music, quality fast, {} rounds\n", n);
    fmt::print("mixed {:.2f} s, replacement only {:.2f} s (medians)\n", median(p.a), median(p.b));
    report("time: mixed / replacement only (goal <= 1.2)", p.ratios);
  }

  // ---- huge ----
  if (only.empty() || only == "huge") {
    const int n = pairs ? pairs : 3;
    make({"-f", "lavfi", "-i", "testsrc2=size=12000x9000", "-frames:v", "1", "-q:v", "3", (dir / "huge.jpg").string()});
    make({"-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-ac", "2", "-b:a", "192k",
          (dir / "sixty.mp3").string()});
    // The floor: the bare command that scales the photo first (crop, scale,
    // convert once, then repeat the frame), with the same encoder and sound.
    auto bareArgs = [&](const std::string& output) {
      rv::ImageVideoOpts o = hugeOpts(dir, output);
      std::vector<std::string> cmd = {ffmpeg,   "-progress", "pipe:2", "-nostats", "-i", o.audioPath, "-i", o.imagePath,
                                      "-map",   "1:v:0",     "-map",   "0:a:0",    "-f", "mp4",       "-vf"};
      cmd.push_back(
          "crop=5063:9000:3469:0,scale=1080:1920:force_original_aspect_ratio=increase:flags=lanczos,crop=1080:1920,"
          "setsar=1,format=yuv420p,loop=loop=-1:size=1");
      for (const auto& a : std::vector<std::string>{"-filter:a", "volume=1.00", "-t", "60.000"}) cmd.push_back(a);
      for (auto& a : rv::videoEncoderArgs("fast", true)) cmd.push_back(a);
      for (const auto& a : std::vector<std::string>{"-c:a", "aac", "-ac", "2", "-b:a", "320k", "-ar", "44100", "-movflags",
                                                    "faststart", "-shortest", "-y", output})
        cmd.push_back(a);
      return cmd;
    };
    // What the export itself spawns, for FFmpeg's peak memory.
    std::vector<std::string> spawned;
    rv::jobs::setJobCommandObserver([&](const std::string& program, const std::vector<std::string>& args) {
      spawned = {program};
      spawned.insert(spawned.end(), args.begin(), args.end());
    });
    auto probe = s.video->MakeVideoFromImage(hugeOpts(dir, (dir / "huge-probe.mp4").string()));
    rv::jobs::setJobCommandObserver(nullptr);
    if (!probe || spawned.empty()) {
      fmt::print(stderr, "huge export failed: {}\n", probe ? "no command" : probe.error().message());
      return 1;
    }
    removeExport((dir / "huge-probe.mp4").string());
    std::vector<double> ratios, ours, floor;
    std::vector<long> spawnedKiB, bareKiB;
    for (int i = 0; i < n; ++i) {
      const std::string outA = (dir / fmt::format("huge{}.mp4", i)).string();
      const std::string outB = (dir / fmt::format("bare{}.mp4", i)).string();
      Measured a = runChild("make-huge", dir, outA);
      Measured b = runPipeline({bareArgs(outB)});
      ratios.push_back(a.seconds / b.seconds);
      ours.push_back(a.seconds);
      floor.push_back(b.seconds);
      bareKiB.push_back(b.peakKiB);
      removeExport(outA);
      removeExport(outB);
      // The export's own FFmpeg command (its staged paths are gone; the
      // user's paths read the same bytes), for its peak memory.
      std::vector<std::string> again = spawned;
      for (auto& a : again)
        if (a.find(".reelvane-export-") != std::string::npos)
          a = a.ends_with(".mp3") ? (dir / "sixty.mp3").string() : a.ends_with(".jpg") ? (dir / "huge.jpg").string() : outA;
      spawnedKiB.push_back(runPipeline({again}).peakKiB);
      removeExport(outA);
    }
    auto med = [](const std::vector<long>& v) { return median(std::vector<double>(v.begin(), v.end())); };
    fmt::print("\nMakeVideoFromImage, 12000x9000 photo + 60 s audio to 1080x1920, quality fast, {} rounds\n", n);
    fmt::print("MakeVideoFromImage {:.2f} s, bare scale-first ffmpeg {:.2f} s (medians)\n", median(ours), median(floor));
    report("time: MakeVideoFromImage / bare scale-first ffmpeg (goal <= 1.05)", ratios);
    fmt::print("peak RSS: the export's FFmpeg {:.0f} MiB (goal <= 600 MiB), bare {:.0f} MiB\n", med(spawnedKiB) / 1024,
               med(bareKiB) / 1024);
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
