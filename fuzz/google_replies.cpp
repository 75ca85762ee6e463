// The Google reply parsers, through the real flows of GenAIService against a
// scripted loopback provider (provider_fake.h): Imagen predictions
// ("imagen"), Gemini image candidates ("gemini", "edit"), the Veo operation,
// its polls and the video download ("veo"), the Omni operation, polls and
// download ("omni"), and the error replies of each. The first line of the
// input names the flow; an unknown name runs "gemini".
// Properties: no crash; a success returns files that exist inside the output
// folders; a failure has a message; the key reaches the API host only.
#include <filesystem>
#include <string>

#include "core/json.h"
#include "fileaccess/manager.h"
#include "fuzz_support.h"
#include "google/genai_service.h"
#include "memory_secrets.h"
#include "prefs/preferences_service.h"
#include "provider_fake.h"

namespace {

using namespace rv;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "AIzaFuzzKey0123456789abcdefghijklmnopq";

struct Google {
  std::string dir = fuzz::workDir() + "/google";
  fuzz::ScriptedServer server;
  std::shared_ptr<fuzz::MemorySecrets> secrets = std::make_shared<fuzz::MemorySecrets>();
  PreferencesService prefs{nullptr, {.dataDir = dir + "/data", .secrets = secrets}};
  std::unique_ptr<GenAIService> genai;

  Google() {
    fs::create_directories(dir + "/in");
    fuzz::writeWhole(dir + "/in/source.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    (void)secrets->Set("google", std::string(kKey));
    server.setKey(std::string(kKey));
    genai = std::make_unique<GenAIService>(&prefs, nullptr,
                                           GenAIServiceOptions{.apiBase = server.base(),
                                                               .outputRoot = dir + "/out",
                                                               .imageCallLimit = std::chrono::seconds(20),
                                                               .videoJobLimit = std::chrono::seconds(20),
                                                               .pollInterval = std::chrono::milliseconds(1),
                                                               .omniJobLimit = std::chrono::seconds(20),
                                                               .omniStorePath = dir + "/omni-conversations.json",
                                                               .omniDir = dir + "/omni"});
  }

  bool inside(const std::string& path) const {
    for (const char* root : {"/out/", "/omni/"})
      if (path.starts_with(dir + root) && fs::is_regular_file(path)) return true;
    return false;
  }

  void clean() {
    std::error_code ec;
    fs::remove_all(dir + "/out", ec);
    fs::remove_all(dir + "/omni", ec);
    fs::remove(dir + "/omni-conversations.json", ec);
  }
};

template <class T>
void checkFailure(const Result<T>& r) {
  if (!r && r.error().message().empty()) fuzz::broken("a failure without a message");
  if (!r) (void)dumpJson(Json(r.error().message()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Google g;
  std::string flow = g.server.load(fuzz::text(data, size));
  if (flow == "imagen") {
    auto r = g.genai->GenerateImage("a lighthouse at dawn", {.model = "imagen-4.0-generate-001", .numResults = 2});
    checkFailure(r);
    if (r)
      for (const auto& f : *r)
        if (!g.inside(f.filePath)) fuzz::broken("an image result outside the output folder");
  } else if (flow == "veo") {
    auto r = g.genai->GenerateVideoFromText("waves on a beach", {.aspectRatio = "9:16", .duration = 6});
    checkFailure(r);
    if (r && !g.inside(*r)) fuzz::broken("a video result outside the output folder");
  } else if (flow == "omni") {
    auto r = g.genai->GenerateOmniVideo({.prompt = "a cat playing piano", .durationSec = 5});
    checkFailure(r);
    if (r && !g.inside(r->filePath)) fuzz::broken("an Omni result outside the Omni folder");
  } else if (flow == "edit") {
    auto r = g.genai->EditImage(g.dir + "/in/source.png", "make it blue", "", {});
    checkFailure(r);
    if (r)
      for (const auto& f : *r)
        if (!g.inside(f.filePath)) fuzz::broken("an edited image outside the output folder");
  } else {
    auto r = g.genai->GenerateImage("a red bicycle", {});
    checkFailure(r);
    if (r)
      for (const auto& f : *r)
        if (!g.inside(f.filePath)) fuzz::broken("an image result outside the output folder");
  }
  g.clean();
  return 0;
}
