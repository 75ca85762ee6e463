// The Omni conversation store loader: omni-conversations.json decoded as the
// store decodes it (decodeOmniStore) and read from a file (omniLoadAll).
// Properties: no crash; a decoded store survives its own file form
// unchanged; the file read agrees with the text decode.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "google/omni_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rv;
  static const std::string dir = fuzz::workDir() + "/omni";
  static const bool made = std::filesystem::create_directories(dir);
  (void)made;
  static std::atomic<uint64_t> serial{0};

  auto decoded = decodeOmniStore(fuzz::text(data, size));
  if (decoded) {
    std::string text = encodeOmniStore(*decoded);
    auto again = decodeOmniStore(text);
    if (!again) fuzz::broken("the store's file form does not decode: " + again.error().message());
    if (*again != *decoded) fuzz::broken("the store's file form changed the records");
    (void)dumpJson(Json(OmniConversationList{std::make_shared<std::vector<OmniConversation>>(*decoded)}));
  } else if (decoded.error().message().empty()) {
    fuzz::broken("a refusal without a message");
  }

  // The store keeps a decoded file while its identity is unchanged, and two
  // inputs of one size may be written within one tick of the file clock: each
  // gets a modification time of its own.
  std::string path = dir + "/omni-conversations.json";
  fuzz::writeWhole(path, fuzz::text(data, size));
  uint64_t n = ++serial;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'000'000'000 + n / 1'000'000'000),
                                                static_cast<long>(n % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fuzz::broken("cannot set the store's time");
  auto listed = omniLoadAll(path);
  if (listed.has_value() != decoded.has_value()) fuzz::broken("the file read and the text decode disagree");
  if (listed && listed->size() != decoded->size()) fuzz::broken("the file read lost or added records");
  return 0;
}
