// An Image + Audio export and media streaming through the real program: the
// save dialog answered by the automation file, the export over the bridge,
// progress over the event stream, the result checked with ffprobe.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "reelvane_process.h"
#include "support/event_stream.h"

namespace fs = std::filesystem;
using rvtest::ReelvaneProcess;

namespace {

// Drives a spawned Reelvane process over HTTP and checks what an export leaves on disk and what
// the media route serves. Both tests put their media under the process's home and send bridge
// calls through call(), which turns a transport failure into an error object, so that callers need
// only look for "result". The export test depends on its order: the dialog answers exist before
// the process starts, the event stream is open before readiness is posted, and FFmpeg is ready
// before the export. The streaming test asks for one file before and after a bridge call that
// names its neighbour.
rv::Json call(httplib::Client& cli, const ReelvaneProcess& app, const std::string& service, const std::string& method,
              rv::Json args) {
  rv::Json body = {{"service", service}, {"method", method}, {"args", args}};
  auto r = cli.Post("/_bridge/call", {{"Cookie", app.cookie()}, {"X-Reelvane-Bridge", "1"}}, body.dump(),
                    "application/json");
  if (!r) return {{"error", "no answer"}};
  return rv::Json::parse(r->body);
}

// A fatal gtest assertion needs a function that returns void and leaves only that function: after
// a failure here the test is marked failed but its caller goes on.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto r = rv::execCommand("/usr/bin/ffmpeg", args).run();
  ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->stderrText : r.error().message());
}

// The folder is a sibling of the tmp directory that TMPDIR names, not a part of it, and it is
// removed together with home when app is destroyed.
fs::path fixtures(const ReelvaneProcess& app) {
  fs::path dir = app.home / "media";
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(Exports, ImageAndAudioThroughTheBridge) {
  // Both paths lie outside app.home, so the process object does not remove them and the test does
  // it at its end. The pid keeps test runs going on at the same time apart.
  fs::path answers = fs::temp_directory_path() / ("rv-answers-" + std::to_string(::getpid()) + ".json");
  fs::path outDir = fs::temp_directory_path() / ("rv-out-" + std::to_string(::getpid()));
  fs::create_directories(outDir);
  // The user types a name without the extension; it is added.
  std::ofstream(answers) << rv::Json::array({{{"path", (outDir / "clip").string()}}}).dump();
  // The temporary ofstream above is closed at the end of its statement, so the answers are
  // complete on disk before the process starts.
  ReelvaneProcess app({"REELVANE_DIALOG_ANSWERS=" + answers.string()});
  fs::path media = fixtures(app);
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", (media / "image.png").string()});
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", (media / "tone.mp3").string()});

  rv::testsupport::EventStream stream(app.port, app.cookie());
  ASSERT_TRUE(stream.connected());
  httplib::Client cli("127.0.0.1", app.port);
  // The export call is answered only once the video is made, so the client has to wait much longer
  // than for an ordinary call.
  cli.set_read_timeout(120, 0);
  ASSERT_EQ(cli.Post("/_bridge/ready", {{"Cookie", app.cookie()}}, R"({"window":"main"})", "application/json")->status,
            200);

  auto status = call(cli, app, "FFmpegService", "GetStatus", rv::Json::array());
  // Polls up to 100 times, 100 ms apart. Any state other than "detecting" ends the loop at once,
  // and the assertion below prints it.
  for (int i = 0; i < 100 && status["result"]["state"] == "detecting"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = call(cli, app, "FFmpegService", "GetStatus", rv::Json::array());
  }
  ASSERT_EQ(status["result"]["state"], "ready") << status.dump();

  auto saveTo = call(cli, app, "VideoService", "PickSaveLocation", {"clip.mp4"});
  ASSERT_TRUE(saveTo.contains("result")) << saveTo.dump();
  std::string output = saveTo["result"];
  EXPECT_EQ(output, (outDir / "clip.mp4").string());

  // The trim from 0.5 to 2.5 lies inside the 3-second tone and gives the 2.0 seconds expected
  // below. The output halves both sides of the 640x360 image, so the size check cannot pass on an
  // unscaled picture.
  rv::Json opts = {{"imagePath", (media / "image.png").string()},
                   {"audioPath", (media / "tone.mp3").string()},
                   {"outputPath", output},
                   {"audioStart", 0.5},
                   {"audioEnd", 2.5},
                   {"cropX", 0}, {"cropY", 0}, {"cropW", 0}, {"cropH", 0},
                   {"outputW", 320}, {"outputH", 180},
                   {"volume", 1.0},
                   {"quality", "fast"}};
  auto exported = call(cli, app, "VideoService", "MakeVideoFromImage", {opts});
  ASSERT_EQ(exported, (rv::Json{{"result", output}})) << exported.dump();

  auto probe = rv::execCommand("/usr/bin/ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format",
                                                    "-show_streams", output})
                   .run();
  ASSERT_TRUE(probe && probe->exitCode == 0);
  auto info = rv::Json::parse(probe->stdoutText);
  // ffprobe writes the duration as a JSON string but width and height as numbers, hence the
  // conversion here alone.
  double duration = std::stod(info["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, 2.0, 0.1);
  // Without this flag a file with no video stream would pass, because the size checks in the loop
  // would not run.
  bool sawVideo = false;
  for (const auto& s : info["streams"]) {
    if (s["codec_type"] == "video") {
      sawVideo = true;
      EXPECT_EQ(s["width"], 320);
      EXPECT_EQ(s["height"], 180);
    }
  }
  EXPECT_TRUE(sawVideo);
  EXPECT_TRUE(fs::exists(outDir / "clip.mp4.provenance.json"));
  // The audio is the first input (it carries the trim), the image the second.
  EXPECT_TRUE(fs::exists(outDir / "clip.mp4.provenance" / "source-1.mp3"));
  EXPECT_TRUE(fs::exists(outDir / "clip.mp4.provenance" / "source-2.png"));

  // The last progress event says done.
  EXPECT_TRUE(stream.waitFor("event: video:progress\ndata: {\"percent\":100", std::chrono::seconds(5)))
      << stream.text();
  stream.stop();
  app.stop();
  fs::remove(answers);
  fs::remove_all(outDir);
}

TEST(Exports, PickedFileMakesItsFolderStreamable) {
  ReelvaneProcess app;
  fs::path media = fixtures(app);  // outside the program's temporary directory
  fs::create_directories(media / "sub");
  std::ofstream(media / "a.mp4") << "aaaa";
  // Each byte is the digit of its own offset, so a range answer shows directly which bytes were
  // served.
  std::ofstream(media / "b.mp4") << "0123456789";
  std::ofstream(media / "sub" / "c.mp4") << "cccc";
  httplib::Client cli("127.0.0.1", app.port);

  auto query = [&](const fs::path& p) { return "/_media/?path=" + httplib::detail::encode_query_param(p.string()); };
  // This has to come before GetMediaURL, which opens the folder for the rest of the run. The
  // cookie is valid, so the folder alone is the reason for the refusal.
  EXPECT_EQ(cli.Get(query(media / "b.mp4"), {{"Cookie", app.cookie()}})->status, 403);

  auto url = call(cli, app, "VideoService", "GetMediaURL", {(media / "a.mp4").string()});
  ASSERT_TRUE(url.contains("result")) << url.dump();

  // Both ends of a range count: 2-5 is four bytes out of ten.
  auto ranged = cli.Get(query(media / "b.mp4"), {{"Cookie", app.cookie()}, {"Range", "bytes=2-5"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "2345");
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(ranged->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(ranged->get_header_value("Cache-Control"), "no-store");

  // A suffix range counts from the end, so -3 means offsets 7 to 9.
  auto suffix = cli.Get(query(media / "b.mp4"), {{"Cookie", app.cookie()}, {"Range", "bytes=-3"}});
  EXPECT_EQ(suffix->status, 206);
  EXPECT_EQ(suffix->body, "789");

  auto beyond = cli.Get(query(media / "b.mp4"), {{"Cookie", app.cookie()}, {"Range", "bytes=50-60"}});
  EXPECT_EQ(beyond->status, 416);

  auto nested = cli.Get(query(media / "sub" / "c.mp4"), {{"Cookie", app.cookie()}});
  EXPECT_EQ(nested->status, 200);
  EXPECT_EQ(nested->body, "cccc");

  auto head = cli.Head(query(media / "b.mp4"), {{"Cookie", app.cookie()}});
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "10");
  EXPECT_EQ(head->body, "");

  // Even in an opened folder a file that does not exist is answered with 403, not 404.
  EXPECT_EQ(cli.Get(query(media / "missing.mp4"), {{"Cookie", app.cookie()}})->status, 403);
}
