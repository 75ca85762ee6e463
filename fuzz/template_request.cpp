// Template request validation: the JSON object the Templates screen sends to
// TemplateService.Render (and `reelvane render` reads from a file), decoded
// as the bridge decodes it (RenderRequest's from_json) and validated into a
// render plan (templates::validateRequest) against planted assets; "${ASSETS}"
// stands for their folder (an image, audio, a video and subtitle files).
// Properties: no crash; a plan keeps the documented bounds, its output lies
// directly inside the output folder and is no link, and every asset it names
// exists.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "templates/plan.h"

namespace {

struct Assets {
  std::string dir = rv::fuzz::workDir() + "/template-assets";
  std::string out = rv::fuzz::workDir() + "/template-out";
  Assets() {
    std::filesystem::create_directories(dir);
    rv::fuzz::writeWhole(dir + "/photo.png", "\x89PNG\r\n\x1a\n");
    rv::fuzz::writeWhole(dir + "/photo2.jpg", "\xff\xd8\xff\xe0");
    rv::fuzz::writeWhole(dir + "/voice.mp3", "ID3");
    rv::fuzz::writeWhole(dir + "/clip.mp4", "....ftypisom");
    rv::fuzz::writeWhole(dir + "/captions.srt", "1\n00:00:00,500 --> 00:00:02,000\nEpisode twelve\n\n"
                                                "2\n00:00:02,100 --> 00:00:04,000\nis <i>out</i> now\n");
    rv::fuzz::writeWhole(dir + "/captions.vtt", "WEBVTT\n\n00:00.500 --> 00:02.000\nHello <00:00:01.200>there\n");
    std::filesystem::create_symlink(dir + "/photo.png", dir + "/link.png");
    std::filesystem::create_directories(out);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rv;
  static Assets assets;
  auto doc = parseJson(fuzz::substitute(fuzz::text(data, size), "${ASSETS}", assets.dir));
  if (!doc) return 0;
  RenderRequest request;
  try {
    request = doc->get<RenderRequest>();
  } catch (const nlohmann::json::exception&) {
    return 0;  // the bridge's bad argument
  }
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'000'000));
  auto plan = templates::validateRequest(request, assets.out, now);
  if (!plan) {
    if (plan.error().message().empty()) fuzz::broken("a refusal without a message");
    return 0;
  }
  if (plan->width < 16 || plan->width > 4096 || plan->width % 2 || plan->height < 16 || plan->height > 4096 ||
      plan->height % 2)
    fuzz::broken("a plan outside the size bounds");
  if (plan->fps < 1 || plan->fps > 120) fuzz::broken("a plan outside the rate bounds");
  if (plan->durationInFrames < 1 || plan->durationInFrames > plan->fps * 3600) fuzz::broken("a plan too long or empty");
  std::filesystem::path output(plan->outputPath);
  if (output.parent_path() != std::filesystem::canonical(assets.out)) fuzz::broken("an output outside its folder");
  if (!output.filename().string().ends_with(".mp4")) fuzz::broken("an output that is not .mp4");
  struct stat st{};
  if (::lstat(plan->outputPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) fuzz::broken("an output that is a link");
  for (const auto& [key, path] : plan->assets)
    if (!path.empty() && !std::filesystem::exists(path)) fuzz::broken("an asset that does not exist: " + key);
  (void)dumpJson(plan->props);
  return 0;
}
