/*
 * Answers the front end's request for demo fixtures with a default, inactive state, and turns such
 * a state into JSON. bindMethods makes both calls reachable by name; neither stores anything.
 */
#include "app/demo_service.h"

namespace rv {

void to_json(Json& j, const DemoState& s) {
  j = Json::object();
  j["active"] = s.active;
  // Empty values leave their key out, so the default state becomes {"active": false}.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, auto v) {
    if (v != 0) j[key] = v;
  };
  text("imagePath", s.imagePath);
  text("imageURL", s.imageURL);
  text("audioPath", s.audioPath);
  text("audioURL", s.audioURL);
  text("videoPath", s.videoPath);
  text("videoURL", s.videoURL);
  number("imageWidth", s.imageWidth);
  number("imageHeight", s.imageHeight);
  number("audioDuration", s.audioDuration);
  number("audioWaveformPeaks", s.audioWaveformPeaks);
  number("videoDuration", s.videoDuration);
  number("videoWaveformPeaks", s.videoWaveformPeaks);
}

void DemoService::bindMethods(MethodTable& t) {
  t.add("GetState", this, &DemoService::GetState);
  t.add("MarkUIReady", this, &DemoService::MarkUIReady);
}

Result<DemoState> DemoService::GetState() { return DemoState{}; }

// The reported steps are dropped and the call succeeds.
Result<void> DemoService::MarkUIReady(std::vector<std::string>) { return {}; }

}  // namespace rv
