// The bridge's argument decoding for every bound method. The input is the body
// of a POST /_bridge/call ({"service", "method", "args"}), read as the server
// reads it; the arguments are decoded into the method's parameter types by the
// real method tables of the real services (MethodTable::decoders: the call's
// own decoding, without running the method). A body naming no bound method is
// decoded against the method its text hashes to, so every input reaches some
// signature. Properties: decoding never throws or crashes, a refusal is
// BadArguments naming the method, and every answer serialises.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allowlist/allowlist.h"
#include "app/demo_service.h"
#include "core/json.h"
#include "core/service.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "fuzz_support.h"
#include "google/genai_service.h"
#include "media/video_service.h"
#include "prefs/preferences_service.h"
#include "runway/runway_service.h"
#include "smoke/package_smoke_service.h"
#include "templates/template_service.h"
#include "update/updater_service.h"

namespace {

using namespace rv;

// A credential store that keeps nothing: the preferences service is built
// without reaching a keyring.
class NoSecrets : public SecretStore {
public:
  Result<void> Delete(const std::string&) override { return {}; }
  Result<bool> Exists(const std::string&) override { return false; }
  Result<std::string> Get(const std::string&) override { return fail("none", ErrorCode::NotFound); }
  Result<void> Set(const std::string&, const std::string&) override { return {}; }
};

// Every service the application binds, built as the application builds them
// (no start-up: nothing runs, nothing is detected).
struct Services {
  std::string dir = fuzz::workDir();
  FFmpegService ffmpeg{FFmpegServiceOptions{.executablePath = "", .localBinDir = dir + "/bin"}};
  std::unique_ptr<fileaccess::Manager> files = std::move(*fileaccess::Manager::New(dir + "/data"));
  AllowList allowList;
  VideoService video{ffmpeg, *files, allowList};
  PreferencesService preferences{files.get(), {.dataDir = dir + "/data", .secrets = std::make_shared<NoSecrets>()}};
  GenAIService genai{&preferences, files.get(), {.apiBase = "http://127.0.0.1:9", .outputRoot = dir + "/out"}};
  RunwayService runway{&preferences, files.get(), {.apiBase = "http://127.0.0.1:9", .outputRoot = dir + "/out"}};
  DemoService demo;
  TemplateService templates{ffmpeg, video.mediaProbe(), allowList, *files};
  PackageSmokeService smoke{ffmpeg, ""};
  UpdaterService updater{"0.4.53"};

  std::vector<MethodTable> tables;
  std::vector<std::pair<const MethodTable*, const std::string*>> all;  // every (table, method)

  Services() {
    for (Service* s : std::initializer_list<Service*>{&ffmpeg, &video, &preferences, &genai, &runway, &templates,
                                                      &demo, &smoke, &updater}) {
      MethodTable t{std::string(s->serviceName())};
      s->bindMethods(t);
      tables.push_back(std::move(t));
    }
    for (const auto& t : tables)
      for (const auto& [name, _] : t.decoders()) all.emplace_back(&t, &name);
    if (all.empty()) fuzz::broken("no bound methods");
  }
};

Services& services() {
  static Services s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Services& s = services();
  auto body = parseJson(fuzz::text(data, size));
  std::string service, method;
  Json args = Json::array();
  if (body && body->is_object()) {
    if (auto it = body->find("service"); it != body->end() && it->is_string()) service = it->get<std::string>();
    if (auto it = body->find("method"); it != body->end() && it->is_string()) method = it->get<std::string>();
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = *it;
  } else if (body) {
    args = *body;  // a bare value: decoded as the arguments of the hashed method
  }

  const MethodTable* table = nullptr;
  const std::string* name = nullptr;
  for (const auto& t : s.tables)
    if (t.service() == service && t.decoders().contains(method)) {
      table = &t;
      name = &t.decoders().find(method)->first;
    }
  if (!table) {
    size_t pick = std::hash<std::string_view>{}(fuzz::text(data, size)) % s.all.size();
    table = s.all[pick].first;
    name = s.all[pick].second;
  }

  CallOutcome out = table->decoders().at(*name)(args);
  std::string qualified = table->service() + "." + *name;
  switch (out.kind) {
    case CallOutcome::Kind::Result:
      if (!out.result.is_null()) fuzz::broken("a decode-only call produced a result");
      break;
    case CallOutcome::Kind::BadArguments:
      if (!out.message.starts_with(qualified)) fuzz::broken("a refusal that does not name its method: " + out.message);
      break;
    default:
      fuzz::broken("decoding answered neither a result nor bad arguments");
  }
  // The reply the server would send.
  (void)dumpJson(Json{{"error", out.message}});
  return 0;
}
