// A loopback stand-in for Google's Generative Language API (v1beta): image
// calls (:predict, :generateContent), Veo jobs (:predictLongRunning, operation
// polls, video downloads), Omni jobs ("gemini-omni-flash" :predictLongRunning
// and :editVideoLongRunning, their polls and downloads) and error bodies,
// with the request and reply shapes the client expects. Every request is
// recorded (LoopbackServer).
//
// Behaviour is set through the public fields before or during a test; they
// are read under the fake's lock by its handlers.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json.h"
#include "support/loopback_server.h"

namespace rv::testsupport {

// What the fake hands out, made once by Debian's ffmpeg: a PNG, a JPEG named
// with an upper-case extension, and a one-second MP4.
struct FakeMedia {
  TempDir dir;
  std::string pngPath = dir.file("source.png");
  std::string jpgPath = dir.file("photo.JPG");
  std::string png, mp4;
  FakeMedia() {
    makeImage(pngPath, 64, 48);
    makeImage(dir.file("photo.jpg"), 64, 48);
    std::filesystem::rename(dir.file("photo.jpg"), jpgPath);
    ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                dir.file("clip.mp4")});
    png = readAll(pngPath);
    mp4 = readAll(dir.file("clip.mp4"));
  }
};

// Three different one-second clips (so each Omni turn's file can be told
// apart) and a small PNG reference.
struct OmniClips {
  TempDir dir;
  std::vector<std::string> bytes;
  std::string png;
  OmniClips() {
    for (const char* src : {"testsrc", "testsrc2", "smptebars"}) {
      std::string path = dir.file(std::string(src) + ".mp4");
      ffmpegMake({"-f", "lavfi", "-i", std::string(src) + "=size=160x120:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                  path});
      bytes.push_back(readAll(path));
    }
    makeImage(dir.file("ref.png"), 32, 32);
    png = readAll(dir.file("ref.png"));
  }
};

class GoogleFake : public LoopbackServer {
public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  enum class VideoDelivery { Inline, InlineLegacyField, Uri, UriOtherHost, UriRedirectToOtherHost };

  // Media the fake hands out: real files, so results can be decoded.
  std::string png;
  std::string mp4;

  // Image calls: the reply of the next call(s) instead of images.
  std::optional<Reply> imageReply;
  std::string imageMime = "image/png";
  int geminiImages = 1;
  bool stallImages = false;
  // Image replies that declare (and would send) this many bytes; 0: off.
  size_t oversizedImageReply = 0;

  // Veo: the submit reply, the operation name, polls answered "not done"
  // before the done one, polls failing with 500 first, how the video comes.
  std::optional<Reply> submitReply;
  std::optional<Reply> pollReply;      // every poll
  std::optional<Reply> downloadReply;  // the download
  std::string operationName;           // empty: models/<model>/operations/op-1
  int pollsBeforeDone = 1;
  int failingPolls = 0;
  VideoDelivery delivery = VideoDelivery::Uri;
  std::string videoUri;  // overrides the address in the done reply
  bool samplesUnderResponse = false;

  // Omni: what each poll of a job answers, in order (the job is done once
  // the plan is used up), how the video comes, and the videos handed out,
  // one per job in turn (empty: always mp4).
  enum class OmniPoll { NotDone, ServerError, Garbage, Drop, Done };
  enum class OmniDelivery { Inline, Uri, UriOtherHost };
  std::vector<OmniPoll> omniPlan;
  OmniDelivery omniDelivery = OmniDelivery::Uri;
  std::vector<std::string> omniVideos;
  std::optional<Reply> omniSubmitReply;
  std::optional<Reply> omniDoneReply;  // the reply once the plan is used up
  std::string omniMime = "video/mp4";

  ~GoogleFake() { stop(); }  // before the members the handlers use
  GoogleFake(std::string pngBytes, std::string mp4Bytes, const TestCertificate* tls = nullptr)
      : LoopbackServer(tls), png(std::move(pngBytes)), mp4(std::move(mp4Bytes)) {
    auto& s = server();
    s.Post(R"(/v1beta/models/([^/:]+):predict)", [this](const httplib::Request& req, httplib::Response& res) {
      if (waitIfStalled()) return;
      std::lock_guard lock(m);
      if (imageReply) return send(res, *imageReply);
      Json body = Json::parse(req.body);
      int n = body["parameters"]["sampleCount"].get<int>();
      Json predictions = Json::array();
      for (int i = 0; i < n; ++i) predictions.push_back({{"bytesBase64Encoded", base64Encode(png)}, {"mimeType", imageMime}});
      res.set_content(Json{{"predictions", predictions}}.dump(), "application/json");
    });
    s.Post(R"(/v1beta/models/([^/:]+):generateContent)", [this](const httplib::Request&, httplib::Response& res) {
      if (waitIfStalled()) return;
      std::lock_guard lock(m);
      if (oversizedImageReply) {
        res.set_content_provider(oversizedImageReply, "application/json",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                   std::string chunk(std::min<size_t>(length, 65536), ' ');
                                   return sink.write(chunk.data(), chunk.size());
                                 });
        return;
      }
      if (imageReply) return send(res, *imageReply);
      Json parts = Json::array({{{"text", "Here is your image."}}});
      for (int i = 0; i < geminiImages; ++i)
        parts.push_back({{"inlineData", {{"mimeType", imageMime}, {"data", base64Encode(png)}}}});
      Json reply = {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}})}};
      res.set_content(reply.dump(), "application/json");
    });
    auto omniSubmit = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      ++omniJobs;
      omniPolls = 0;
      if (omniSubmitReply) return send(res, *omniSubmitReply);
      res.set_content(Json{{"name", "models/gemini-omni-flash/operations/omni-" + std::to_string(omniJobs)}}.dump(),
                      "application/json");
    };
    s.Post(R"(/v1beta/models/gemini-omni-flash:editVideoLongRunning)", omniSubmit);
    s.Post(R"(/v1beta/models/([^/:]+):predictLongRunning)", [this, omniSubmit](const httplib::Request& req,
                                                                               httplib::Response& res) {
      if (req.matches[1].str() == "gemini-omni-flash") return omniSubmit(req, res);
      std::lock_guard lock(m);
      if (submitReply) return send(res, *submitReply);
      std::string name = operationName.empty() ? "models/" + req.matches[1].str() + "/operations/op-1" : operationName;
      res.set_content(Json{{"name", name}}.dump(), "application/json");
    });
    s.Get(R"(/v1beta/models/([^/]+)/operations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1].str() == "gemini-omni-flash") return omniPoll(res);
      std::lock_guard lock(m);
      ++polls;
      if (pollReply) return send(res, *pollReply);
      if (polls <= failingPolls) {
        res.status = 500;
        res.set_content(R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})", "application/json");
        return;
      }
      if (polls <= failingPolls + pollsBeforeDone) {
        res.set_content(R"({"name":"op","done":false})", "application/json");
        return;
      }
      Json video = Json::object();
      switch (delivery) {
        case VideoDelivery::Inline: video["encodedVideo"] = base64Encode(mp4); break;
        case VideoDelivery::InlineLegacyField: video["bytesBase64Encoded"] = base64Encode(mp4); break;
        case VideoDelivery::Uri: video["uri"] = origin() + "/v1beta/files/video-1:download?alt=media"; break;
        case VideoDelivery::UriOtherHost: video["uri"] = origin("localhost") + "/download/video-1.mp4"; break;
        case VideoDelivery::UriRedirectToOtherHost: video["uri"] = origin() + "/v1beta/files/moved?alt=media"; break;
      }
      if (!videoUri.empty()) video = {{"uri", videoUri}};
      Json samples = Json::array({{{"video", video}}});
      Json response = samplesUnderResponse ? Json{{"generatedSamples", samples}}
                                           : Json{{"generateVideoResponse", {{"generatedSamples", samples}}}};
      res.set_content(Json{{"name", "op"}, {"done", true}, {"response", response}}.dump(), "application/json");
    });
    auto download = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      if (downloadReply) return send(res, *downloadReply);
      res.set_content(mp4, "video/mp4");
    };
    s.Get(R"(/v1beta/files/video-1:download)", download);
    s.Get(R"(/download/video-1\.mp4)", download);
    auto omniDownload = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      if (downloadReply) return send(res, *downloadReply);
      res.set_content(omniVideo(), omniMime);
    };
    s.Get(R"(/v1beta/files/omni-\d+:download)", omniDownload);
    s.Get(R"(/download/omni-\d+\.mp4)", omniDownload);
    s.Get(R"(/v1beta/files/moved)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(origin("localhost") + "/download/video-1.mp4");
    });
    start();
  }

  std::string base(const std::string& host = "127.0.0.1") const { return origin(host) + "/v1beta"; }
  int pollCount() {
    std::lock_guard lock(m);
    return polls;
  }
  int omniPollCount() {
    std::lock_guard lock(m);
    return omniPolls;
  }
  // Lets a stalled image call go on.
  void releaseImages() {
    {
      std::lock_guard lock(m);
      stallImages = false;
    }
    releaseStalls();
  }

  std::mutex m;

private:
  static void send(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_content(r.body, r.contentType);
  }
  // True when the test ended before the stall was released.
  bool waitIfStalled() {
    {
      std::lock_guard lock(m);
      if (!stallImages) return false;
    }
    return !stall(std::chrono::seconds(20));
  }
  // The video of the current Omni job.
  const std::string& omniVideo() const {
    return omniVideos.empty() ? mp4 : omniVideos[static_cast<size_t>(omniJobs - 1) % omniVideos.size()];
  }
  void omniPoll(httplib::Response& res) {
    std::lock_guard lock(m);
    size_t n = static_cast<size_t>(omniPolls++);
    OmniPoll step = n < omniPlan.size() ? omniPlan[n] : OmniPoll::Done;
    switch (step) {
      case OmniPoll::NotDone: res.set_content(R"({"name":"op","done":false})", "application/json"); return;
      case OmniPoll::ServerError:
        res.status = 503;
        res.set_content(R"({"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})", "application/json");
        return;
      case OmniPoll::Garbage: res.set_content("<html>not json", "text/html"); return;
      case OmniPoll::Drop:
        // Promises a body and ends the connection without it.
        res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      case OmniPoll::Done: break;
    }
    if (omniDoneReply) return send(res, *omniDoneReply);
    Json video = {{"mimeType", omniMime}};
    std::string name = "omni-" + std::to_string(omniJobs);
    switch (omniDelivery) {
      case OmniDelivery::Inline: video["bytesBase64Encoded"] = base64Encode(omniVideo()); break;
      case OmniDelivery::Uri: video["uri"] = origin() + "/v1beta/files/" + name + ":download?alt=media"; break;
      case OmniDelivery::UriOtherHost: video["uri"] = origin("localhost") + "/download/" + name + ".mp4"; break;
    }
    Json reply = {{"name", "op"}, {"done", true}, {"response", {{"generatedSamples", Json::array({{{"video", video}}})}}}};
    res.set_content(reply.dump(), "application/json");
  }
  int polls = 0;
  int omniJobs = 0;
  int omniPolls = 0;
};

}  // namespace rv::testsupport
