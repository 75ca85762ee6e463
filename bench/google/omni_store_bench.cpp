// The Omni conversation store on a store of 1,000 conversations with 10 turns
// each: listing and appending a turn, each as a ratio to the bare file work
// on the same bytes (reading them; reading them and writing them atomically),
// measured in alternating pairs in the same run, median of the pair ratios.
//
//   build/bench/google/omni_store_bench [pairs]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "google/omni_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "omni_store_bench: %s failed\n", what);
    std::exit(1);
  }
}

struct Pairs {
  std::vector<double> a, b, ratio;
  void add(double x, double y) {
    a.push_back(x);
    b.push_back(y);
    ratio.push_back(x / y);
  }
  void print(const char* name, const char* floor) const {
    std::printf("%-34s %9.3f ms   %-26s %9.3f ms   ratio %.2f\n", name, median(a) * 1e3, floor, median(b) * 1e3,
                median(ratio));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  std::string tmpl = (fs::temp_directory_path() / "rv-omni-bench-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  fs::path dir = tmpl;
  std::string path = (dir / "omni-conversations.json").string();
  std::string floorPath = (dir / "floor.json").string();

  std::vector<rv::OmniConversation> records;
  for (int c = 0; c < 1000; ++c) {
    rv::OmniConversation conv;
    conv.id = "conv_17986" + std::to_string(1000000000000LL + c);
    conv.createdAt = 1798600000 + c;
    conv.prompt = "A slow cinematic shot of a violinist on a rooftop at golden hour, take " + std::to_string(c);
    conv.aspectRatio = "9:16";
    conv.durationSec = 10;
    conv.references = std::vector<rv::OmniReference>{{"image", "/home/user/Pictures/reference-" + std::to_string(c) + ".png", ""}};
    std::vector<rv::OmniConversationTurn> turns;
    for (int t = 0; t < 10; ++t)
      turns.push_back({t, "Make the violin invisible and change the camera angle, step " + std::to_string(t),
                       "/home/user/.config/reelvane/omni/Google Gemini Omni-" + std::to_string(c * 10 + t) +
                           "/omni_1798600000" + std::to_string(100 + t) + ".mp4",
                       1798600000 + c + t});
    conv.turns = std::move(turns);
    records.push_back(std::move(conv));
  }
  std::string text = rv::encodeOmniStore(records);
  check(rv::writeFileAtomic(path, text).has_value(), "write store");
  check(rv::writeFileAtomic(floorPath, text).has_value(), "write floor");
  std::printf("store: %zu conversations, %zu bytes, %d pairs\n", records.size(), text.size(), pairs);

  // Listing after the program's own saves (the decoded file is reused).
  Pairs warm, afterSave, cold, bridge, append;
  check(rv::omniLoadAll(path).has_value(), "first list");
  for (int i = 0; i < pairs; ++i) {
    double x = seconds([&] { check(rv::omniLoadAll(path).has_value(), "list"); });
    double y = seconds([&] { check(rv::readFile(floorPath).has_value(), "read"); });
    warm.add(x, y);
  }
  // Listing right after an append (the newest-first list is made again).
  for (int i = 0; i < pairs; ++i) {
    check(rv::appendOmniTurn(path, records[7].id, "edit", "/v.mp4").saved.has_value(), "append");
    double x = seconds([&] { check(rv::omniLoadAll(path).has_value(), "list"); });
    double y = seconds([&] { check(rv::readFile(floorPath).has_value(), "read"); });
    afterSave.add(x, y);
  }
  // Listing and encoding the reply the way the bridge sends it.
  for (int i = 0; i < pairs; ++i) {
    double x = seconds([&] {
      auto list = rv::omniLoadAll(path);
      check(list.has_value(), "list");
      rv::Json reply = {{"result", *list}};
      std::string out = rv::dumpJson(reply);
      check(!out.empty(), "encode");
    });
    double y = seconds([&] { check(rv::readFile(floorPath).has_value(), "read"); });
    bridge.add(x, y);
  }
  // Listing a file another writer replaced (read and decoded again).
  for (int i = 0; i < pairs; ++i) {
    auto current = rv::readFile(path);
    check(current.has_value(), "read current");
    check(rv::writeFileAtomic(path, *current).has_value(), "replace");
    double x = seconds([&] { check(rv::omniLoadAll(path).has_value(), "cold list"); });
    double y = seconds([&] { check(rv::readFile(floorPath).has_value(), "read"); });
    cold.add(x, y);
  }
  // Appending a turn: the floor reads and atomically writes the same bytes.
  const std::string id = records[500].id;
  for (int i = 0; i < pairs; ++i) {
    double x = seconds([&] {
      auto turn = rv::appendOmniTurn(path, id, "one more edit", "/home/user/.config/reelvane/omni/x/omni.mp4");
      check(turn.saved.has_value(), "append");
    });
    double y = seconds([&] {
      auto bytes = rv::readFile(floorPath);
      check(bytes.has_value(), "read");
      check(rv::writeFileAtomic(floorPath, *bytes).has_value(), "write");
    });
    append.add(x, y);
  }

  warm.print("ListOmniConversations", "read the file");
  afterSave.print("ListOmniConversations after save", "read the file");
  cold.print("ListOmniConversations (replaced)", "read the file");
  bridge.print("List + bridge reply encoding", "read the file");
  append.print("appendOmniTurn", "read + atomic write");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
