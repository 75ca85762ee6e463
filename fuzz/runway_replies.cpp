// The Runway reply parsers, through the real flows of RunwayService against a
// scripted loopback provider (provider_fake.h): the task creation, its polls
// and the result download for images ("image"), videos from text ("video")
// and from an image ("image-to-video"), video refinements ("refine"), the
// credit balance ("credits") and the key check ("validate"), and the error
// replies of each. The first line names the flow; an unknown name runs
// "video". Properties: no crash; a success returns a file inside the output
// folder; a failure has a message; the key reaches the API host only.
#include <filesystem>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "memory_secrets.h"
#include "prefs/preferences_service.h"
#include "provider_fake.h"
#include "runway/runway_service.h"

namespace {

using namespace rv;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "key_fuzz0123456789abcdef0123456789abcdef";

struct Runway {
  std::string dir = fuzz::workDir() + "/runway";
  fuzz::ScriptedServer server;
  std::shared_ptr<fuzz::MemorySecrets> secrets = std::make_shared<fuzz::MemorySecrets>();
  PreferencesService prefs{nullptr, {.dataDir = dir + "/data", .secrets = secrets}};
  std::unique_ptr<RunwayService> runway;

  Runway() {
    fs::create_directories(dir + "/in");
    fuzz::writeWhole(dir + "/in/still.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    fuzz::writeWhole(dir + "/in/clip.mp4", "\0\0\0\x18" "ftypisom\0\0\0\0isommp41");
    (void)secrets->Set("runway", std::string(kKey));
    server.setKey(std::string(kKey));
    runway = std::make_unique<RunwayService>(&prefs, nullptr,
                                             RunwayServiceOptions{.apiBase = server.base(),
                                                                  .outputRoot = dir + "/out",
                                                                  .pollInterval = std::chrono::milliseconds(1),
                                                                  .jobLimit = std::chrono::seconds(20),
                                                                  .requestTimeout = std::chrono::seconds(20),
                                                                  .uploadTimeout = std::chrono::seconds(20),
                                                                  .cancelTimeout = std::chrono::seconds(5)});
  }

  void checkFile(const Result<std::string>& r) {
    if (!r) {
      if (r.error().message().empty()) fuzz::broken("a failure without a message");
      (void)dumpJson(Json(r.error().message()));
      return;
    }
    if (!r->starts_with(dir + "/out/") || !fs::is_regular_file(*r)) fuzz::broken("a result outside the output folder");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Runway w;
  std::string flow = w.server.load(fuzz::text(data, size));
  if (flow == "image") {
    w.checkFile(w.runway->GenerateImage({.promptText = "a mountain cabin", .ratio = "1920:1080"}));
  } else if (flow == "image-to-video") {
    w.checkFile(w.runway->GenerateVideo({.promptText = "slow zoom", .imagePath = w.dir + "/in/still.png", .duration = 5}));
  } else if (flow == "refine") {
    w.checkFile(w.runway->GenerateVideoRefinement({.videoPath = w.dir + "/in/clip.mp4", .promptText = "film grain"}));
  } else if (flow == "credits") {
    auto r = w.runway->GetCreditBalance();
    if (!r && r.error().message().empty()) fuzz::broken("a failure without a message");
  } else if (flow == "validate") {
    auto r = w.runway->ValidateAPIKey(std::string(kKey));
    if (!r && r.error().message().empty()) fuzz::broken("a failure without a message");
  } else {
    w.checkFile(w.runway->GenerateVideo({.promptText = "a drone shot over a forest", .duration = 5}));
  }
  std::error_code ec;
  fs::remove_all(w.dir + "/out", ec);
  return 0;
}
