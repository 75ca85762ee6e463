// A loopback stand-in for the Runway API (/v1): uploads (POST /uploads, then
// the PUT target it hands out), the four task endpoints, task polls with the
// statuses PENDING, THROTTLED, RUNNING, SUCCEEDED and FAILED, task cancels,
// /organization, error bodies, and the output files. Every request is
// recorded (LoopbackServer); a PUT's body is not kept but counted and hashed.
//
// Behaviour is set through the public fields (under `m` once the fake runs).
// The upload target and the outputs live on the fake's own origin, so a key
// sent there would be seen.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json.h"
#include "support/loopback_server.h"

namespace rv::testsupport {

class RunwayFake : public LoopbackServer {
public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  // What each poll of a task answers, in order (the last one repeats).
  // "SUCCEEDED" carries the output, "FAILED" the failure text; "HTTP 503" and
  // the like answer that status with an error body.
  std::vector<std::string> statuses = {"PENDING", "RUNNING", "SUCCEEDED"};
  std::map<std::string, std::vector<std::string>> taskStatuses;  // per task id, instead of `statuses`
  std::string failure = "content moderation";
  // The output the task hands out, served at /files/output.
  std::string output;
  std::string outputType = "image/png";
  std::optional<std::string> outputAddress;  // instead of the fake's own
  std::optional<Reply> outputReply;

  // Replies that replace the normal ones.
  std::optional<Reply> submitReply;
  std::optional<Reply> uploadCreateReply;
  std::optional<Reply> uploadPutReply;
  std::optional<Reply> organizationReply;
  std::optional<Reply> cancelReply;
  std::optional<std::string> organizationRedirect;  // /organization answers 302 to this address
  bool videoRunwayUri = true;  // a video upload's answer carries runwayUri
  bool stallUploads = false;   // the PUT target takes the request and stalls
  bool hashUploads = true;     // off: a PUT's body is only counted (benchmarks)

  ~RunwayFake() { stop(); }  // before the members the handlers use
  explicit RunwayFake(std::string outputBytes = {}) : output(std::move(outputBytes)) {
    auto& s = server();
    s.Post("/v1/uploads", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      received.push_back({req.path, req.body});
      if (uploadCreateReply) return send(res, *uploadCreateReply);
      Json body = Json::parse(req.body);
      std::string id = "upload-" + std::to_string(++uploadCount);
      Json answer = {{"id", id}, {"uploadUrl", origin() + "/put/" + id + "?sig=abc"}, {"fields", Json::object()}};
      if (body.value("type", "") == "ephemeral" && videoRunwayUri) answer["runwayUri"] = "runway://uploads/" + id;
      res.set_content(answer.dump(), "application/json");
    });
    s.Put(R"(/put/([^/]+))", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
      bool stallNow, hashing;
      {
        std::lock_guard lock(m);
        stallNow = stallUploads;
        hashing = hashUploads;
      }
      if (stallNow) {
        {
          std::lock_guard lock(m);
          ++stalledUploads;
        }
        stall();
        res.status = 500;
        return;
      }
      Sha256 hash;
      int64_t bytes = 0;
      reader([&](const char* data, size_t len) {
        if (hashing) hash.update(data, len);
        bytes += static_cast<int64_t>(len);
        return true;
      });
      std::lock_guard lock(m);
      uploaded[req.matches[1].str()] = {bytes, hash.hexDigest(), req.get_header_value("Content-Type")};
      if (uploadPutReply) return send(res, *uploadPutReply);
      res.status = 200;
    });
    for (const char* endpoint : {"/v1/text_to_image", "/v1/text_to_video", "/v1/image_to_video", "/v1/video_to_video"}) {
      s.Post(endpoint, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        received.push_back({req.path, req.body});
        if (submitReply) return send(res, *submitReply);
        std::string id = "task-" + std::to_string(++taskCount);
        res.set_content(Json{{"id", id}}.dump(), "application/json");
      });
    }
    s.Get(R"(/v1/tasks/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      std::string id = req.matches[1];
      size_t n = polls[id]++;
      const auto& script = taskStatuses.contains(id) ? taskStatuses[id] : statuses;
      std::string status = script.empty() ? "RUNNING" : script[std::min(n, script.size() - 1)];
      if (status.starts_with("HTTP ")) {
        res.status = std::stoi(status.substr(5));
        res.set_content(R"({"error":"server trouble"})", "application/json");
        return;
      }
      Json answer = {{"id", id}, {"status", status}, {"createdAt", "2026-01-01T00:00:00Z"}};
      if (status == "SUCCEEDED") answer["output"] = Json::array({outputAddress.value_or(origin() + "/files/output?x=1")});
      if (status == "FAILED") answer["failure"] = failure, answer["failureCode"] = "SAFETY";
      res.set_content(answer.dump(), "application/json");
    });
    s.Post(R"(/v1/tasks/([^/]+)/cancel)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      if (cancelReply) return send(res, *cancelReply);
      res.status = 204;
    });
    s.Get("/v1/organization", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      if (organizationRedirect) return res.set_redirect(*organizationRedirect);
      if (organizationReply) return send(res, *organizationReply);
      res.set_content(R"({"creditBalance":120,"tier":{"maxMonthlyCreditSpend":1000}})", "application/json");
    });
    s.Get("/files/output", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      if (outputReply) return send(res, *outputReply);
      res.set_content(output, outputType);
    });
    start();
  }

  std::string base() const { return origin() + "/v1"; }

  struct Upload {
    int64_t bytes = 0;
    std::string sha256;
    std::string contentType;
  };

  // The bodies of every upload creation and submission (the recorded
  // requests are taken before their bodies are read).
  struct Body {
    std::string path;
    std::string text;
    Json json() const { return Json::parse(text); }
  };
  std::vector<Body> bodies() {
    std::lock_guard lock(m);
    return received;
  }
  std::optional<Json> submittedBody() {
    for (auto& b : bodies())
      if (b.path != "/v1/uploads") return b.json();
    return std::nullopt;
  }

  // Requests whose path is `path`, in arrival order.
  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Task submissions of any kind.
  size_t submissions() const {
    size_t n = 0;
    for (auto& r : requests())
      if (r.method == "POST" && (r.path == "/v1/text_to_image" || r.path == "/v1/text_to_video" ||
                                 r.path == "/v1/image_to_video" || r.path == "/v1/video_to_video"))
        ++n;
    return n;
  }
  int stalledUploadCount() {
    std::lock_guard lock(m);
    return stalledUploads;
  }
  std::map<std::string, Upload> uploads() {
    std::lock_guard lock(m);
    return uploaded;
  }
  size_t pollCount(const std::string& id) {
    std::lock_guard lock(m);
    return polls[id];
  }

  std::mutex m;

private:
  static void send(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_content(r.body, r.contentType);
  }
  int uploadCount = 0;
  int taskCount = 0;
  int stalledUploads = 0;
  std::map<std::string, size_t> polls;
  std::map<std::string, Upload> uploaded;
  std::vector<Body> received;
};

}  // namespace rv::testsupport
