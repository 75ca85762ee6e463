// DemoService: the front end asks it for demo fixtures at start. This build
// ships none, so its state is always inactive.
#pragma once

#include <string>

#include "core/json.h"
#include "core/service.h"

namespace rv {

struct DemoState {
  bool active = false;
  std::string imagePath, imageURL, audioPath, audioURL, videoPath, videoURL;
  int imageWidth = 0, imageHeight = 0;
  double audioDuration = 0;
  int audioWaveformPeaks = 0;
  double videoDuration = 0;
  int videoWaveformPeaks = 0;
};
// Every field but `active` is left out when empty or zero.
void to_json(Json& j, const DemoState& s);

class DemoService : public Service {
public:
  std::string_view serviceName() const override { return "DemoService"; }
  void bindMethods(MethodTable& table) override;

  Result<DemoState> GetState();
  Result<void> MarkUIReady(std::vector<std::string> steps);
};

}  // namespace rv
