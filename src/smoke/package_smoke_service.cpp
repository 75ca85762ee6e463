/*
 * Runs a one-time self-test of the packaged ffmpeg and ffprobe, writes the verdict as JSON to the
 * marker file, then ends the application. Ready() drives it: runChecks() fills the verdict step by
 * step, the encoded result is written, and only then does a thread start that quits after a delay.
 * The marker path comes from the command line, in either of two spellings.
 */
#include "smoke/package_smoke_service.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/context.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"
#include "core/version.h"
#include "ffmpeg/ffmpeg_service.h"

namespace rv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSwitch = "--package-smoke";
constexpr std::string_view kUnencodable = "{\"ok\":false,\"error\":\"marker could not be encoded\"}\n";

// Resolves the running program through the /proc link; the result is empty when the link cannot be
// read.
std::string selfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// A fresh private folder in the system temporary directory, removed with its
// contents when the holder goes.
class ScratchDir {
public:
  static Result<ScratchDir> create(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(Error(ec.message()));
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) return fail(errnoError("mkdtemp " + tmpl, errno));
    return ScratchDir(tmpl);
  }
  // A moved-from string need not be empty. Clearing it leaves a single owner, so the folder is not
  // deleted while the new holder still uses it.
  ScratchDir(ScratchDir&& o) noexcept : m_path(std::move(o.m_path)) { o.m_path.clear(); }
  ~ScratchDir() {
    if (m_path.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

private:
  explicit ScratchDir(std::string p) : m_path(std::move(p)) {}
  std::string m_path;
};

}  // namespace

// Accepts "--package-smoke out.json" and "--package-smoke=out.json"; the first match wins. The
// bare switch as the last argument has no value and gives an empty string.
std::string PackageSmokeMarker(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == kSwitch && i + 1 < args.size()) return args[i + 1];
    if (a.starts_with(kSwitch) && a.size() > kSwitch.size() && a[kSwitch.size()] == '=')
      return std::string(a.substr(kSwitch.size() + 1));
  }
  return {};
}

std::string encodeSmokeVerdict(const Json& verdict) {
  try {
    // nlohmann::json keeps its keys sorted, which is the file's order.
    nlohmann::json sorted = nlohmann::json::object();
    // Each value crosses into the sorted object as JSON text. Keys added as version, os, arch
    // therefore come out as arch, os, version.
    for (const auto& [key, value] : verdict.items()) sorted[key] = nlohmann::json::parse(dumpJson(value));
    // Invalid UTF-8 is replaced instead of throwing; other JSON exceptions end in the fixed
    // failure text.
    return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::string(kUnencodable);
  }
}

PackageSmokeService::PackageSmokeService(FFmpegService& ffmpeg, std::string marker, PackageSmokeOptions options)
    : m_ffmpeg(ffmpeg), m_marker(std::move(marker)), m_options(std::move(options)) {}

// Joining here can block for the rest of the quit delay plus the quit call itself.
PackageSmokeService::~PackageSmokeService() {
  std::lock_guard lock(m_quitMu);
  if (m_quitThread.joinable()) m_quitThread.join();
}

void PackageSmokeService::bindMethods(MethodTable& t) { t.add("Ready", this, &PackageSmokeService::Ready); }

Result<void> PackageSmokeService::Ready() {
  if (!Enabled()) return {};
  // The exchange lets one caller through even when calls overlap; later calls return success at
  // once, without the first one's result.
  if (m_ran.exchange(true)) return {};

  Json verdict = Json::object();
  Result<void> checks = runChecks(verdict);
  if (!checks) verdict["error"] = checks.error().message();
  verdict["ok"] = checks.has_value();
  logf("[smoke] package smoke test {}{}", checks ? "passed" : "failed: ", checks ? "" : checks.error().message());

  // Written before the quit thread starts, so the process cannot be ended by it with the marker
  // still pending. A failed write is only logged and the quit still follows.
  if (auto w = writeFileAtomic(m_marker, encodeSmokeVerdict(verdict), 0644); !w)
    logf("[smoke] could not write marker {}: {}", m_marker, w.error().message());

  {
    std::lock_guard lock(m_quitMu);
    // Delay and callback are captured by copy, so the thread uses no members of the service.
    // Without a callback the exit status is 0 even after failed checks; the verdict is in the
    // marker.
    m_quitThread = std::thread([delay = m_options.quitDelay, quit = m_options.quit] {
      std::this_thread::sleep_for(delay);
      if (quit) quit();
      else std::exit(0);
    });
  }
  return checks;
}

// Stops at the first failure, and the fields set until then stay in the verdict. An ffmpeg outside
// the package, for example, leaves its path and ffmpeg_is_packaged=false but no ffmpeg_version.
Result<void> PackageSmokeService::runChecks(Json& verdict) {
  verdict["version"] = std::string(versionString());
  verdict["os"] = std::string(kOsName);
  verdict["arch"] = std::string(kArchName);

  std::string exe = m_options.executablePath ? *m_options.executablePath : selfExecutable();
  auto wait = m_options.detectionWait.value_or(kFFmpegDetectTimeout + kSmokeDetectionGrace);
  Context waitCtx = Context::withTimeout(Context::background(), wait);
  if (auto r = m_ffmpeg.WaitReady(waitCtx); !r) return fail(r.error().wrap("ffmpeg detection did not finish"));

  FFmpegStatus status = m_ffmpeg.GetStatus();
  // The same list drives the test encode below, so the encoder reported from its second element is
  // the one tried.
  std::vector<std::string> encoderArgs = videoEncoderArgs("fast", false);
  verdict["executable"] = exe;
  verdict["ffmpeg_path"] = status.ffmpegPath;
  verdict["ffprobe_path"] = status.ffprobePath;
  verdict["encoder"] = encoderArgs.size() > 1 ? encoderArgs[1] : std::string();

  if (!status.available || status.ffprobePath.empty()) return fail("packaged ffmpeg/ffprobe not found");

  std::string ffmpegDir = fs::path(status.ffmpegPath).parent_path().string();
  bool packaged = false;
  // Folders are compared as exact strings: "/opt/app/bin/ffmpeg" needs an entry spelled
  // "/opt/app/bin".
  for (const std::string& dir : packagedDirs(exe)) packaged = packaged || dir == ffmpegDir;
  verdict["ffmpeg_is_packaged"] = packaged;
  if (!packaged) return failf("ffmpeg resolved to {}, which is outside the package", status.ffmpegPath);

  // One time limit shared by the version, encode and probe commands; it starts here, so waiting
  // for detection does not use it up.
  Context ctx = Context::withTimeout(Context::background(), m_options.checksTimeout);

  std::string versionOutput;
  Command version = execCommandContext(ctx, status.ffmpegPath, {"-hide_banner", "-version"});
  version.onStdout = [&](std::string_view s) { versionOutput += s; };
  version.onStderr = [&](std::string_view s) { versionOutput += s; };
  auto vr = version.run();
  if (!vr) return fail(vr.error().wrap("ffmpeg -version failed"));
  if (!vr->success()) return failf("ffmpeg -version failed: {}", describeExit(*vr));
  std::string_view trimmed = trimSpace(versionOutput);
  verdict["ffmpeg_version"] = std::string(trimmed.substr(0, trimmed.find('\n')));

  // Must stay in scope until ffprobe has read the output; every return after this removes the
  // folder.
  RV_TRY(ScratchDir scratch, ScratchDir::create("reelvane-smoke-"));
  std::string output = (fs::path(scratch.path()) / "smoke.mp4").string();

  // The picture is generated by ffmpeg itself, 15 frames at 320x240, so no sample file is needed.
  // Encoder arguments go after the input and before the output path, because ffmpeg applies
  // options to the file that follows them.
  std::vector<std::string> encodeArgs = {"-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                         "-i", "testsrc=size=320x240:rate=15:duration=1"};
  encodeArgs.insert(encodeArgs.end(), encoderArgs.begin(), encoderArgs.end());
  encodeArgs.insert(encodeArgs.end(), {"-t", "1", "-y", output});
  std::string encodeOutput;
  Command encode = execCommandContext(ctx, status.ffmpegPath, encodeArgs);
  encode.onStdout = [&](std::string_view s) { encodeOutput += s; };
  encode.onStderr = [&](std::string_view s) { encodeOutput += s; };
  auto er = encode.run();
  if (!er) return failf("packaged encode failed: {}: {}", er.error().message(), trimSpace(encodeOutput));
  if (!er->success()) return failf("packaged encode failed: {}: {}", describeExit(*er), trimSpace(encodeOutput));

  std::error_code ec;
  // A successful exit alone is not enough: a missing file sets ec, and an empty one is rejected
  // too.
  auto size = fs::file_size(output, ec);
  if (ec || size == 0) return fail("packaged encode produced no output");
  verdict["encoded_bytes"] = static_cast<std::int64_t>(size);

  // The output format drops section wrappers and keys, leaving the bare codec name of the first
  // video stream, such as "h264" and a newline, which is trimmed below.
  Command probe = execCommandContext(ctx, status.ffprobePath,
                                     {"-hide_banner", "-loglevel", "error", "-show_entries", "stream=codec_name",
                                      "-select_streams", "v:0", "-of", "default=nw=1:nk=1", output});
  probe.onStderr = [](std::string_view) {};
  auto pr = probe.run();
  if (!pr) return fail(pr.error().wrap("ffprobe failed"));
  if (!pr->success()) return failf("ffprobe failed: {}", describeExit(*pr));
  verdict["encoded_codec"] = std::string(trimSpace(pr->stdoutText));
  return {};
}

}  // namespace rv
