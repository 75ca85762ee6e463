// `reelvane transcribe IN [-o OUT.srt|.vtt|.json] [--language L] [--model M]`:
// the window's transcription (TranscriptionService::run: the same model
// settings, checks, cache and texts) with a progress bar on standard error.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.h"
#include "core/files.h"
#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "speech/subtitle_writer.h"
#include "speech/transcriber.h"
#include "speech/transcription_service.h"

namespace rv::cli {
namespace {

namespace fs = std::filesystem;

// Printed to standard output for --help and to standard error after a usage error.
std::string transcribeUsage() {
  return "Usage: reelvane transcribe [options] IN\n"
         "\n"
         "Transcribes the speech of an audio or video file with word times and writes\n"
         "captions: SubRip (.srt), WebVTT with every word's time (.vtt), or the whole\n"
         "transcript (.json: words, segments, language, model).\n"
         "\n"
         "Options:\n"
         "  -o, --output PATH  OUT.srt, OUT.vtt or OUT.json (default: IN's name with .srt)\n"
         "      --language L   a language code such as en, de, ja (default: auto)\n"
         "      --model M      tiny, base or small (downloaded when missing), or a model\n"
         "                     file (default: the model chosen in Settings)\n"
         "      --no-cache     transcribe again even when the file was done before\n"
         "  -v, --verbose      copy the log to standard error\n"
         "\n"
         "Exit status: 0 done, 1 failed, 2 a bad request or usage, 130 interrupted.\n";
}

}  // namespace

// Parses the arguments, starts a thread that turns a stop signal into a cancelled context, runs
// the transcription and writes the captions in the format named by the output's extension. Returns
// the exit code.
int runTranscribe(const std::vector<std::string>& args, const std::function<bool(int)>& stopSignalled) {
  speech::TranscribeRequest request;
  std::string output;
  bool verbose = false;
  // Returns the exit code as well as printing, so each caller can report and leave in one
  // statement.
  auto usageError = [](const std::string& what) {
    std::fprintf(stderr, "reelvane: %s\n\n%s", what.c_str(), transcribeUsage().c_str());
    return kExitBadRequest;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i past it, so the loop doesn't read it again
    // as a file name. The next argument is taken even when it starts with '-'; false means there
    // was none.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(transcribeUsage().c_str(), stdout);
      return kExitDone;
    } else if (a == "-o" || a == "--output") {
      if (!value(output)) return usageError(a + " needs a path");
    } else if (a == "--language") {
      if (!value(request.language)) return usageError(a + " needs a language code");
    } else if (a == "--model") {
      if (!value(request.model)) return usageError(a + " needs a model name or file");
    } else if (a == "--no-cache") {
      request.useCache = false;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usageError("unknown option " + a);
    } else if (request.path.empty()) {
      // A lone "-" also ends up here and is treated as an ordinary file name.
      request.path = a;
    } else {
      return usageError("only one file can be transcribed at a time");
    }
  }
  if (request.path.empty()) return usageError("no file to transcribe given");
  std::error_code ec;
  request.path = fs::absolute(request.path, ec).string();
  // The path is absolute by now, so the default lands beside the input, not in the current
  // directory: "/a/talk.mp4" gives "/a/talk.srt".
  if (output.empty()) output = fs::path(request.path).replace_extension(".srt").string();
  std::string ext = fs::path(output).extension().string();
  // OUT.SRT is accepted like OUT.srt. The cast is needed because std::tolower is undefined for
  // negative char values.
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".srt" && ext != ".vtt" && ext != ".json") return usageError("-o must name a .srt, .vtt or .json file");
  // Only a value with a slash is taken as a file path, so "base" stays a model name while "./base"
  // becomes absolute.
  if (!request.model.empty() && request.model.find('/') != std::string::npos)
    request.model = fs::absolute(request.model, ec).string();

  setLogToStderr(verbose);
  (void)InitLogFile();
  const Context ctx = Context::withCancel(Context::background());
  // ended is set by this function to stop the thread; interrupted is set by the thread and tells a
  // signal apart from other failures.
  std::atomic<bool> ended{false}, interrupted{false};
  std::thread signals([&] {
    while (!ended.load())
      if (stopSignalled(100)) {
        interrupted = true;
        ctx.cancel();
      }
  });
  // Stops and joins the signal thread on every return path; destroying a joinable std::thread
  // would end the program. Declared after the thread and flags it refers to, and before the
  // services, so signals are still watched while those are destroyed.
  struct Join {
    std::atomic<bool>& ended;
    std::thread& t;
    ~Join() {
      ended = true;
      t.join();
    }
  } join{ended, signals};

  FFmpegService ffmpeg;
  (void)ffmpeg.ServiceStartup(ctx);
  // The signal is checked too, since it may arrive just as the wait succeeds.
  if (auto ready = ffmpeg.WaitReady(ctx); !ready || interrupted) {
    std::fprintf(stderr, "reelvane: interrupted\n");
    return kExitInterrupted;
  }
  speech::TranscriptionService service(&ffmpeg, nullptr, nullptr);
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  std::string lastStage;
  // -1 / 10 is 0 in C++, so the first line printed to a pipe comes from the stage differing from
  // the empty lastStage, not from this value.
  int lastPercent = -1;
  auto got = service.run(request, ctx, [&](const speech::TranscriptionService::Progress& p) {
    int percent = int(p.fraction * 100);
    if (tty) {
      // The carriage return redraws the bar over the same terminal line, and the padded stage name
      // keeps the bar in one column.
      std::fprintf(stderr, "\r%-12s %s", p.stage.c_str(), progressBar(p.fraction, p.elapsed).c_str());
    } else if (p.stage != lastStage || percent / 10 != lastPercent / 10) {
      // In a pipe or log file a line appears only for a new stage or a new group of ten: going
      // from 39 to 40 prints, 41 to 49 does not.
      std::fprintf(stderr, "%s %d%%\n", p.stage.c_str(), percent);
    }
    lastStage = p.stage;
    lastPercent = percent;
  });
  // Ends the redrawn line, so the messages below start on their own.
  if (tty) std::fputs("\n", stderr);
  (void)ffmpeg.ServiceShutdown();
  if (!got) {
    // The flag is tested as well as the code, so a failure after a signal counts as interrupted
    // whatever error the service returned.
    if (interrupted || got.error().is(ErrorCode::Cancelled)) {
      std::fprintf(stderr, "reelvane: interrupted\n");
      return kExitInterrupted;
    }
    std::fprintf(stderr, "reelvane: %s\n", got.error().message().c_str());
    bool bad = got.error().is(ErrorCode::Invalid) || got.error().is(ErrorCode::NotFound);
    return bad ? kExitBadRequest : kExitFailed;
  }
  bool spaced = speech::writtenWithSpaces(got->language);
  auto captions = speech::captionsFromTranscript(*got);
  // The extension was limited to three values above, so the last branch is .srt.
  std::string text = ext == ".json" ? dumpJson(Json(*got), 2) + "\n"
                     : ext == ".vtt" ? speech::writeVtt(captions, {}, spaced)
                                     : speech::writeSrt(captions, spaced);
  if (auto saved = writeFileAtomic(output, text, 0644); !saved) {
    std::fprintf(stderr, "reelvane: could not write %s: %s\n", output.c_str(), saved.error().message().c_str());
    return kExitFailed;
  }
  // A file without speech is still a success: the output has been written and the exit code stays
  // 0.
  if (got->words.empty())
    std::fprintf(stderr, "No speech was found in %s; %s has no captions.\n", baseName(request.path).c_str(),
                 baseName(output).c_str());
  else
    std::fprintf(stderr, "%zu words (%s) written to %s\n", got->words.size(), got->language.c_str(), output.c_str());
  return kExitDone;
}

}  // namespace rv::cli
