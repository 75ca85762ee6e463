// The command line: `reelvane render`, `reelvane image-video` and
// `reelvane replace-audio` run template renders and the editors' two exports
// without the window, the server or the keyring, on the same services the
// window uses (the same validation, texts, FFmpeg detection, provenance
// receipts). Several items run side by side (-j N) with a summary at the end.
//
// Exit status: 0 every item done, 1 an item failed, 2 a bad request or bad
// usage (and no item failed otherwise), 130 interrupted (SIGINT, SIGTERM or
// SIGHUP: running FFmpegs are killed, staging and drawings removed).
//
// Threads: runCommandLine turns the stop signals into bytes on a pipe that a
// thread of its own reads, and runs the items on worker threads; the display
// is guarded by one mutex.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/context.h"
#include "core/result.h"
#include "provenance/provenance.h"

namespace rv::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadRequest = 2;
inline constexpr int kExitInterrupted = 130;

enum class Command { Render, ImageVideo, ReplaceAudio };

struct Options {
  Command command = Command::Render;
  std::vector<std::string> inputs;  // JSON files and folders, as given
  std::string output;               // -o: a file for one item, else a folder; empty: none given
  int jobs = 0;                     // -j: 0 = automatic
  // --formats tiktok,youtube,x: render each request in these platform
  // formats, in one job per request (render only).
  std::vector<std::string> formats;
  bool json = false;                // --json
  bool verbose = false;             // -v: the log on standard error too
  bool help = false;
  bool version = false;
};

// nullopt when argv[1] is none of the commands, --help or --version: the
// window starts as usual.
std::optional<int> runCommandLine(int argc, char** argv);
// Whether argv[1] is one of the commands, --help, -h or --version.
bool isCommandLine(int argc, char** argv);

// The window program, beside `reelvane` in every layout (the build folder,
// lib/reelvane/ of the .deb, the portable archive's top folder).
inline constexpr std::string_view kWindowProgram = "reelvane-window";
// Replaces this process with the window program beside the running one, with
// the same arguments and environment; returns 1 (after saying why on
// standard error) only when it cannot be started (window.cpp).
int startWindowProgram(int argc, char** argv);
// The first step of start-up, before the log file opens: the update helper
// (when `helper` runs it), the "Setup in progress" refusal and the recovery of
// an interrupted portable replacement (update::Bootstrap). The exit code to
// end with, or nothing to carry on.
std::optional<int> startupBootstrap(int argc, char** argv,
                                    const std::function<void(const std::string&, const std::string&)>& notice,
                                    const std::function<bool(const std::vector<std::string>&)>& helper);

// `reelvane transcribe …` (the arguments after the command); stopSignalled(ms)
// waits up to ms for a stop signal (transcribe.cpp).
int runTranscribe(const std::vector<std::string>& args, const std::function<bool(int)>& stopSignalled);

// `reelvane verify …` (the arguments after the command; verify.cpp).
int runVerify(const std::vector<std::string>& args, const std::function<bool(int)>& stopSignalled);

// ---- Parts, public for tests --------------------------------------------------

// Parses the arguments after the program name. Errors read as usage errors
// ("unknown option -x", "-j needs a number from 1 to 64").
[[nodiscard]] Result<Options> parseOptions(const std::vector<std::string>& args);
std::string usageText();

// The items of a run: every input file, and every *.json file directly inside
// an input folder in name order. Relative paths become absolute against the
// working directory. "no request files given", "FOLDER has no .json files".
[[nodiscard]] Result<std::vector<std::string>> collectItems(const std::vector<std::string>& inputs);

// Jobs side by side and FFmpeg threads per job for `items` items on `cores`
// processors. requested 0 picks cores / 4 (at least 1). The thread share is
// 0 (FFmpeg chooses) when one job runs.
struct JobShare {
  int jobs = 1;
  int threadsPerJob = 0;
};
JobShare jobShare(int requested, size_t items, unsigned cores);

// One item read for running. `badRequest` is set when the file is not a
// readable JSON object of the command's record.
struct LoadedItem {
  Json request;           // with relative paths resolved, the output applied
  std::string outputDir;  // render: the output folder
};
// Reads the item's JSON and applies the command line: relative paths in it
// (assets, the exports' input and output paths) are taken from the item's
// folder; `output` (-o) names the output file when `single`, else the output
// folder. A render without outputName gets the item's file stem + ".mp4"
// when that is a valid file name, and one without durationInFrames (or 0)
// the duration the window derives from the content (derivedDurationInFrames).
// `defaultRenderDir` is the window's template output folder.
[[nodiscard]] Result<LoadedItem> loadItem(Command command, const std::string& path, const std::string& output,
                                          bool single, const std::string& defaultRenderDir);

// The duration the Templates screen derives from a request's content, in
// frames at its fps (30 when absent): AnimatedCaption max(2, (captionWords x
// wordDuration + 30) / 30) s (none with a subtitle file: its cues decide),
// KenBurnsSlideshow max(2, n x secondsPerImage - (n - 1) x
// transitionDuration) s for its n pictures; at least one second's frames.
// nullopt for the templates with a duration of their own.
std::optional<int64_t> derivedDurationInFrames(const Json& request);
// Sets durationInFrames to derivedDurationInFrames when the request has none
// (or 0) and the content gives one.
void applyDerivedDuration(Json& request);

// "1:05" / "1:02:03" for a number of seconds (negative reads as 0).
std::string formatClock(double seconds);
// The remaining time by the rate so far; nullopt until there is a rate.
std::optional<double> remainingSeconds(double fraction, double elapsedSeconds);
// One line of the terminal bar: "[#####-----]  50%  0:10 elapsed  0:10 left".
std::string progressBar(double fraction, double elapsedSeconds, int width = 30);

// 1 when a file is invalid, else 2 when one has no credentials, else 0
// (`reelvane verify`).
int verifyExitStatus(const std::vector<provenance::OutputCheck>& checks);
std::string fileVerdictText(const provenance::OutputCheck& v);

}  // namespace rv::cli
