// A loopback HTTPS update feed for tests: a per-run certificate (trusted
// through CURL_CA_BUNDLE), a per-run Ed25519 key, and a server that serves
// one signed feed document per format and the packages it names.
//
//   UpdateFeedServer feed;
//   feed.publish("0.5.0", "portable", "reelvane-0.5.0-linux-amd64.tar.gz", bytes);
//   ... FeedURL = feed.base() ...
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/hash.h"
#include "core/json.h"
#include "support/loopback_server.h"
#include "update/feed.h"

namespace rv::testsupport {

inline const std::pair<std::string, std::string>& updateKeys() {  // private PEM, public PEM
  static auto k = *update::generateKeyPair();
  return k;
}
inline const std::pair<std::string, std::string>& otherUpdateKeys() {
  static auto k = *update::generateKeyPair();
  return k;
}
inline const TestCertificate& updateCertificate() {
  static TestCertificate c;
  return c;
}

inline Json feedToJson(const update::Feed& f) {
  Json arts = Json::array();
  for (const update::Artifact& a : f.artifacts)
    arts.push_back({{"url", a.url}, {"filename", a.filename}, {"filetype", a.filetype}, {"size", a.size},
                    {"platform", a.platform}, {"arch", a.arch}, {"digestAlgo", a.digestAlgo}, {"digest", a.digest},
                    {"signatureAlgo", a.signatureAlgo}, {"signature", a.signature}});
  return {{"schemaVersion", f.schemaVersion}, {"version", f.version}, {"channel", f.channel}, {"name", f.name},
          {"notes", f.notes}, {"publishedAt", "2026-12-30T08:00:00Z"}, {"expiresAt", f.expiresAt}, {"artifacts", arts}, {"metadata", Json::object()}};
}

// The feed of one release of format: the package bytes at
// origin/pkg/filename, signed by privateKey.
inline update::Feed signedFeed(const std::string& origin, const std::string& version, const std::string& format,
                               const std::string& filename, const std::string& bytes, const std::string& privateKey) {
  update::Feed f;
  f.schemaVersion = 1;
  f.version = version;
  f.channel = "stable";
  f.name = "Reelvane";
  f.notes = "Release " + version;
  f.expiresAt = update::formatUtcTimestamp(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
  update::Artifact a;
  a.url = origin + "/pkg/" + filename;
  a.filename = filename;
  a.filetype = format;
  a.size = static_cast<int64_t>(bytes.size());
  a.platform = "linux";
  a.arch = "amd64";
  a.digestAlgo = "sha256";
  a.digest = sha256Hex(bytes);
  a.signatureAlgo = "ed25519";
  f.artifacts.push_back(a);
  for (update::Artifact& art : f.artifacts) art.signature = *update::signStatement(privateKey, update::canonicalStatement(f, art));
  return f;
}

class UpdateFeedServer : public LoopbackServer {
public:
  UpdateFeedServer() : LoopbackServer(&updateCertificate()) {
    server().Get(R"(/feed/(linux-amd64-[a-z]+\.json))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mu);
      auto it = m_feeds.find(req.matches[1]);
      if (it == m_feeds.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    server().Get(R"(/pkg/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lock(m_mu);
        auto it = m_packages.find(req.matches[1]);
        if (it == m_packages.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      res.set_content(body, "application/octet-stream");
    });
    start();
  }

  // The feed base address given to the program (its document is
  // base/linux-amd64-<format>.json).
  std::string base() const { return origin() + "/feed"; }

  // Publishes version as the one release of format, with package bytes
  // under filename, signed by privateKey.
  update::Feed publish(const std::string& version, const std::string& format, const std::string& filename,
                       const std::string& bytes, const std::string& privateKey = updateKeys().first) {
    update::Feed f = signedFeed(origin(), version, format, filename, bytes, privateKey);
    std::lock_guard lock(m_mu);
    m_packages[filename] = bytes;
    m_feeds["linux-amd64-" + format + ".json"] = dumpJson(feedToJson(f));
    return f;
  }

private:
  std::mutex m_mu;
  std::map<std::string, std::string> m_feeds;
  std::map<std::string, std::string> m_packages;
};

}  // namespace rv::testsupport
