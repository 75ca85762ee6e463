// Names that are not valid UTF-8 (Linux file names are bytes) through the real
// drop handler, the real FFmpeg detection and the real server: the process
// never dies, the name reaches the event stream with its invalid bytes
// replaced, and a later call with that unusable path fails naming the file.
#include <gtest/gtest.h>
#include <httplib.h>

#include "allowlist/allowlist.h"
#include "app/window_events.h"
#include "core/events.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "server/server.h"
#include "support/event_stream.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using rv::testsupport::TempDir;

constexpr std::string_view kReplaced = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(NonUtf8Names, DropsAndDetectionReachTheStreamAndTheBridge) {
  TempDir dir;
  // An FFmpeg folder and a dropped file whose names are not UTF-8.
  const fs::path bin = dir.path() / "bin-\xff";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
  fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  const std::string dropped = dir.file("clip-\xfe.png");
  rv::testsupport::makeImage(dropped, 32, 32);

  rv::FFmpegServiceOptions options;
  options.executablePath = "";
  options.localBinDir = dir.file("localbin");
  options.pathEnv = bin.string();
  rv::FFmpegService ffmpeg(std::move(options));
  auto files = rv::fileaccess::Manager::New(dir.file("data"));
  ASSERT_TRUE(files);
  rv::AllowList allow;
  rv::VideoService video(ffmpeg, **files, allow);
  rv::ServiceRegistry registry;
  registry.add(ffmpeg);
  registry.add(video);
  rv::server::Server server(
      registry, [](std::string_view) { return std::optional<std::string_view>(); },
      [&video](const rv::HttpRequest& r) { return video.serveMedia(r); }, [](const std::string&) {});
  ASSERT_TRUE(server.start());
  rv::setEventSink([&server](std::string_view name, const rv::Json& payload) { server.broadcast(name, payload); });
  rv::setRuntimeReady();
  const std::string cookie = "reelvane_session=" + server.token();
  rv::testsupport::EventStream stream(server.port(), cookie);
  ASSERT_TRUE(stream.connected());

  // The detection thread publishes the folder's name.
  ASSERT_TRUE(ffmpeg.ServiceStartup(rv::Context::background()));
  ASSERT_TRUE(ffmpeg.WaitReady(rv::Context::withTimeout(rv::Context::background(), std::chrono::seconds(60))));
  const std::string shownBin = dir.path().string() + "/bin-" + std::string(kReplaced) + "/ffmpeg";
  EXPECT_TRUE(stream.waitFor("\"ffmpegPath\":\"" + shownBin + "\"", std::chrono::seconds(20))) << stream.text();

  // The drop handler, as the shell calls it.
  rv::Json context = {{"droppedFiles", rv::Json::array({dropped})}, {"dropTargetDetails", {{"id", "zone"}}}};
  rv::app::handleFilesDropped(context, {
                                           .remember = [&](const std::string& p) { return (*files)->RememberFile(p); },
                                           .allow = [&](const std::string& p) { allow.AllowFile(p); },
                                           .emit = [](const rv::Json& p) { rv::emitDirect("files-dropped", p); },
                                       });
  const std::string shown = dir.path().string() + "/clip-" + std::string(kReplaced) + ".png";
  EXPECT_TRUE(stream.waitFor("event: files-dropped\ndata: {\"files\":[\"" + shown + "\"]", std::chrono::seconds(10)))
      << stream.text();

  // The front end can only send back what it got: the call fails by name.
  httplib::Client cli("127.0.0.1", server.port());
  auto call = [&](const rv::Json& body) {
    return cli.Post("/_bridge/call", {{"Cookie", cookie}, {"X-Reelvane-Bridge", "1"}}, rv::dumpJson(body),
                    "application/json");
  };
  auto info = call({{"service", "VideoService"}, {"method", "GetMediaInfo"}, {"args", {shown}}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(rv::Json::parse(info->body),
            rv::Json({{"error", "ffprobe failed: stat " + shown + ": No such file or directory"}}));
  auto status = call({{"service", "FFmpegService"}, {"method", "GetStatus"}, {"args", rv::Json::array()}});
  ASSERT_TRUE(status);
  EXPECT_EQ(rv::Json::parse(status->body)["result"]["ffmpegPath"], shownBin);

  stream.stop();
  rv::setEventSink(nullptr);
  server.stop();
}

}  // namespace
