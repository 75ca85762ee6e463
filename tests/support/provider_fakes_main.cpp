// reelvane-provider-fakes: the loopback Google and Runway stand-ins of the
// C++ tests as one program, for the front end's end-to-end tests.
//
// Prints one JSON line {"google": <API base>, "runway": <API base>} and then
// reads commands from standard input, one per line, answering each with
// "ok" (or "error: ..."). Gemini Omni jobs finish at their first poll and
// hand out three different clips in turn, so each turn's video differs.
// Commands:
//   google-image-error STATUS BODY   the next image calls answer this
//   google-stall-images on|off       image calls wait (bounded) until off
//   runway-output image|video        what a finished Runway task hands out
//   runway-statuses S1,S2,...        the poll script of Runway tasks
//   runway-failure TEXT              the failure text of a FAILED task
//   reset                            the defaults again
// It stops when its input closes, or by itself after REELVANE_FAKES_LIFETIME_S
// seconds (600 unless set), so a test that dies leaves nothing running.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "support/google_fake.h"
#include "support/runway_fake.h"

using namespace rv;
using namespace rv::testsupport;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);)
    if (!item.empty()) out.push_back(item);
  return out;
}

struct Fakes {
  FakeMedia media;
  OmniClips clips;
  GoogleFake google{media.png, media.mp4};
  RunwayFake runway{media.png};

  Fakes() {
    google.omniVideos = clips.bytes;
    defaults();
  }

  void defaults() {
    bool stalled;
    {
      std::lock_guard lock(google.m);
      google.imageReply.reset();
      // Veo answers "not done" to the first ten polls (a second at the 100 ms
      // the end-to-end tests poll at), so its busy state can be seen.
      google.pollsBeforeDone = 10;
      google.omniPlan.clear();
      stalled = google.stallImages;
    }
    if (stalled) google.releaseImages();
    std::lock_guard lock(runway.m);
    runway.output = media.png;
    runway.outputType = "image/png";
    runway.statuses = {"PENDING", "RUNNING", "SUCCEEDED"};
    runway.failure = "content moderation";
  }

  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (cmd == "google-image-error") {
      std::istringstream args(rest);
      int status = 0;
      args >> status;
      std::string body;
      std::getline(args >> std::ws, body);
      if (status < 100) return "error: a status is needed";
      std::lock_guard lock(google.m);
      google.imageReply = GoogleFake::Reply{status, body};
    } else if (cmd == "google-stall-images") {
      if (rest == "on") {
        google.rearmStalls();
        std::lock_guard lock(google.m);
        google.stallImages = true;
      } else {
        google.releaseImages();
      }
    } else if (cmd == "runway-output") {
      std::lock_guard lock(runway.m);
      bool video = rest == "video";
      runway.output = video ? media.mp4 : media.png;
      runway.outputType = video ? "video/mp4" : "image/png";
    } else if (cmd == "runway-statuses") {
      std::lock_guard lock(runway.m);
      runway.statuses = split(rest, ',');
    } else if (cmd == "runway-failure") {
      std::lock_guard lock(runway.m);
      runway.failure = rest;
    } else if (cmd == "reset") {
      defaults();
    } else {
      return "error: unknown command " + cmd;
    }
    return "ok";
  }
};

}  // namespace

int main() {
  long lifetime = 600;
  if (const char* env = std::getenv("REELVANE_FAKES_LIFETIME_S"); env && std::atol(env) > 0) lifetime = std::atol(env);
  std::thread([lifetime] {
    std::this_thread::sleep_for(std::chrono::seconds(lifetime));
    std::fprintf(stderr, "provider fakes: lifetime of %lds over, stopping\n", lifetime);
    std::_Exit(0);
  }).detach();

  Fakes fakes;
  std::cout << dumpJson(Json{{"google", fakes.google.base()}, {"runway", fakes.runway.base()}}) << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << fakes.run(line) << std::endl;
  }
  return 0;
}
