// ProjectService: the work on each editing screen, kept between runs.
//
// Each of the three screens that hold a piece of work ("image-to-video",
// "replace-audio", "templates") has one small versioned document in
// <data dir>/projects/<screen>.json:
//
//   { "version": 1, "screen": "image-to-video", "state": { ... } }
//
// The state is the front end's own record (file paths, trims, crop, settings,
// template properties); this service only checks its envelope, writes it
// atomically (0600, folder 0700) and reads it back. A document that cannot be
// read is moved aside (<screen>.damaged-<time>.json, kept for the user) and
// reported; one from a newer version is opened as far as it goes, a copy of it
// is kept beside it (<screen>.v<N>.json) and that is reported too. Nothing here
// ever fails the start.
//
// Threads: bridge methods run on the server's worker threads; one mutex
// serialises the reads and writes of the folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/service.h"

namespace rv {

inline constexpr int64_t kProjectVersion = 1;
// A project is a handful of paths and numbers; anything much larger is not one.
inline constexpr size_t kMaxProjectBytes = 1 << 20;

// What LoadProject answers: the saved state (null when there is none or it
// could not be read) and, when something was not as expected, a sentence for
// the user saying what happened to their work ("" when all is well).
struct ProjectLoad {
  Json state;
  std::string notice;
};
void to_json(Json& j, const ProjectLoad& p);

class ProjectService : public Service {
public:
  struct Options {
    std::string dataDir;  // empty = DataDir()
  };
  explicit ProjectService(Options options = {});

  std::string_view serviceName() const override { return "ProjectService"; }
  void bindMethods(MethodTable& table) override;

  // The saved state of a screen; see the file comment for damaged and newer documents.
  // Fails only for a screen name that is not one of the three.
  Result<ProjectLoad> LoadProject(std::string screen);
  // Replaces the screen's document with `state` (an object, at most
  // kMaxProjectBytes once encoded). A null state removes the document.
  Result<void> SaveProject(std::string screen, Json state);

  std::string projectPath(std::string_view screen) const;

private:
  std::mutex m_mutex;
  std::string m_dir;
};

}  // namespace rv
