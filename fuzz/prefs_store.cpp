// The preferences loader: preferences.json read at start-up as the service
// reads it (PreferencesService::ServiceStartup: load, then the move of legacy
// keys into the credential store, here one in memory). Properties: start-up
// never crashes, no key comes back from GetPreferences, and what it loaded
// survives its own file form unchanged.
#include <memory>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "memory_secrets.h"
#include "prefs/preferences_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rv;
  static const std::string dir = fuzz::workDir() + "/prefs";
  static const bool made = std::filesystem::create_directories(dir);
  (void)made;
  fuzz::writeWhole(dir + "/preferences.json", fuzz::text(data, size));

  PreferencesService prefs(nullptr, {.dataDir = dir, .secrets = std::make_shared<fuzz::MemorySecrets>()});
  auto started = prefs.ServiceStartup(Context::background());
  if (!started && started.error().message().empty()) fuzz::broken("a start-up failure without a message");
  Preferences loaded = prefs.GetPreferences();
  if (!loaded.googleApiKey.empty() || !loaded.runwayApiKey.empty()) fuzz::broken("a key in GetPreferences");

  // The file form of what was loaded reads back as the same record.
  Preferences again;
  auto text = encodePreferences(loaded);
  auto doc = parseJson(text);
  if (!doc) fuzz::broken("the preferences file form is not JSON: " + text);
  if (auto r = decodePreferences(*doc, again); !r) fuzz::broken("the file form does not decode: " + r.error().message());
  if (!(again == loaded)) fuzz::broken("the file form changed the record: " + text);
  (void)dumpJson(Json(loaded));
  return 0;
}
