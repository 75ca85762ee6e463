// One save of each store, run by tests/faults/disk_faults.sh under strace
// with a failure injected at one system call at a time.
//
//   fault_driver setup STORE DIR        the state before the save (old file)
//   fault_driver run STORE DIR          the save; exit 0 = success, 1 = an
//                                       error reported (its text on stderr)
//   fault_driver check STORE DIR RC     whether what is on disk is sound for
//                                       a run that exited with RC
//   fault_driver sanitized              exit 0 in a sanitizer build
//
// The save runs between prctl(PR_SET_NAME, "rv-fault-begin") and
// prctl(PR_SET_NAME, "rv-fault-end"), so that the runner can count the calls
// that belong to it in a trace. Log lines go nowhere: every write inside the
// save is one of the store's own.
//
// A sound outcome: after success the new state is complete; after an error
// the old state is intact or the new one complete; never a temporary file, a
// staging folder or a half-written file left behind.
#include <httplib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "google/omni_store.h"
#include "prefs/preferences_service.h"
#include "provenance/provenance.h"
#include "support/update_feed.h"
#include "templates/template_service.h"
#include "update/engine.h"
#include "update/feed.h"

using namespace rv;
namespace fs = std::filesystem;

namespace {

// Filled through problem() and read once, at the end of check(). One process handles one command,
// so the list is never cleared, and a single run can report several faults instead of stopping at
// the first.
std::vector<std::string> g_problems;

void problem(std::string text) { g_problems.push_back(std::move(text)); }

// A missing or unreadable file comes back as an empty string, the same as an empty file. The
// checks compare the result with expected content, so a lost file shows up as a mismatch instead
// of needing its own branch.
std::string slurp(const fs::path& p) {
  auto r = readFile(p.string());
  return r ? *r : std::string();
}

// Writes fixtures, outside the marked save. A failure here aborts, so a broken fixture ends the
// process by signal and can't be taken for exit 1, an error the store reported.
void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  if (!writeFileAtomic(p.string(), text, 0644)) std::abort();
}

// Names under dir that a finished save must not leave: the atomic writer's
// hidden temporary files, partial downloads, staging and drawing folders.
// A folder whose removal was the failed call (FAULT_CALL, the runner's copy
// of it) cannot be removed by anyone; it alone is allowed to stay.
bool removalFailed(const fs::path& p) {
  // Without FAULT_CALL no folder is excused.
  const char* call = std::getenv("FAULT_CALL");
  if (!call) return false;
  std::string_view c = call;
  // The call is matched as strace prints it: an openat with O_DIRECTORY whose quoted path is
  // exactly p. The quotes on both sides matter: a failed call on "/d/x/y" does not excuse the
  // parent "/d/x".
  return c.starts_with("openat(") && c.find("O_DIRECTORY") != std::string_view::npos &&
         c.find("\"" + p.string() + "\"") != std::string_view::npos;
}

void expectNoLeftovers(const fs::path& dir) {
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the walk just ends
  // there.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Excuses this one entry only. The walk still descends into the folder, and what lies inside
    // is judged by its own name.
    if (removalFailed(it->path())) continue;
    // Names are tested at every depth below dir. A new kind of temporary name in any store has to
    // be added here, or its leftovers pass unnoticed.
    if (name.ends_with(".tmp") || name.ends_with(".part") || name.find(".part-") != std::string::npos ||
        name.starts_with(".reelvane-export-") || name.starts_with("reelvane-caption-") ||
        name.starts_with("reelvane-template-") || name.find(".corrupt.") != std::string::npos)
      problem("left behind: " + it->path().string());
  }
}

// PR_SET_NAME renames the calling thread only and touches no file, so the marker adds no file
// operation to the save. The kernel keeps 15 characters of a name; this one has 14.
void begin() { ::prctl(PR_SET_NAME, "rv-fault-begin"); }
void end() { ::prctl(PR_SET_NAME, "rv-fault-end"); }

// ---- preferences ------------------------------------------------------------

struct MemorySecrets : SecretStore {
  // Secrets stay in memory, so they add no file writes to the marked save. Each prefsSave() starts
  // with an empty map.
  std::map<std::string, std::string> values;
  Result<void> Delete(const std::string& n) override {
    values.erase(n);
    return {};
  }
  Result<bool> Exists(const std::string& n) override { return values.contains(n); }
  Result<std::string> Get(const std::string& n) override {
    // Tested before the lookup because operator[] on a map would insert an empty entry for an
    // unknown name.
    if (!values.contains(n)) return fail("no such entry", ErrorCode::NotFound);
    return values[n];
  }
  Result<void> Set(const std::string& n, const std::string& v) override {
    values[n] = v;
    return {};
  }
};

// Builds the same record for the same argument, so prefsCheck() can encode the expected file again
// without anything passed between processes. "/old" gives width 900 and /old/a.mp4, "/new" gives
// 1300 and /new/a.mp4; a mixture of the two encodes to neither.
Preferences prefsVersion(const std::string& exportDir) {
  Preferences p;
  p.lastExportDir = exportDir;
  p.recentFiles = std::vector<std::string>{exportDir + "/a.mp4", exportDir + "/b.mp4"};
  p.windowWidth = exportDir == "/old" ? 900 : 1300;
  return p;
}

// `fresh`: the data folder and its parents do not exist yet.
std::string prefsDataDir(const fs::path& dir, bool fresh) {
  return (fresh ? dir / "home" / "config" / "reelvane" : dir / "data").string();
}

// Serves both setup and run; exportDir decides which state is written.
Result<void> prefsSave(const fs::path& dir, bool fresh, const std::string& exportDir) {
  PreferencesService service(nullptr, {.dataDir = prefsDataDir(dir, fresh), .secrets = std::make_shared<MemorySecrets>()});
  RV_CHECK(service.ServiceStartup(Context::background()));
  // Only the "/new" save is marked. Service startup comes before the marker, so its own calls are
  // not counted as part of the save.
  if (exportDir == "/new") begin();
  auto saved = service.SavePreferences(prefsVersion(exportDir));
  // The result is held in a variable so that the end marker is set on failure too.
  if (exportDir == "/new") end();
  return saved;
}

void prefsCheck(const fs::path& dir, bool fresh, int rc) {
  fs::path file = fs::path(prefsDataDir(dir, fresh)) / "preferences.json";
  std::string text = slurp(file);
  std::string fresher = encodePreferences(prefsVersion("/new"));
  // With no earlier file the old state is "no file", which slurp() returns as an empty string, so
  // an absent file passes after an error.
  std::string older = fresh ? std::string() : encodePreferences(prefsVersion("/old"));
  if (rc == 0 && text != fresher) problem("success reported but the file is not the new one: " + text);
  // The new content is accepted after an error as well, since the failed call may come after the
  // new file is already in place.
  if (rc != 0 && text != fresher && text != older) problem("the file is neither the old nor the new one: " + text);
  expectNoLeftovers(dir);
}

// ---- file-access store -------------------------------------------------------

struct TokenBackend : fileaccess::Backend {
  // The token is the path with a four-character prefix, which resolve() cuts off again: "/d/a.mp4"
  // becomes "tok:/d/a.mp4" and substr(4) gives "/d/a.mp4" back. Change the prefix and the 4
  // together.
  Result<std::string> create(const std::string& path) override { return "tok:" + path; }
  Result<Resolved> resolve(const std::string& bookmark) override { return Resolved{bookmark.substr(4), "", {}}; }
  void stop(const Handle&) override {}
};

// Used by the save and by the check, so both open the same data folder with the same token scheme.
Result<std::unique_ptr<fileaccess::Manager>> accessManager(const fs::path& dir) {
  return fileaccess::Manager::NewWithBackend((dir / "data").string(), std::make_unique<TokenBackend>(),
                                             (dir / "systmp").string());
}

// Setup remembers a.mp4 and the run remembers b.mp4 in the same store, so a complete run leaves
// two entries and an untouched store leaves one.
Result<void> accessSave(const fs::path& dir, bool setup) {
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "systmp");
  std::string name = setup ? "a.mp4" : "b.mp4";
  // The user's file and the manager are both made before begin(), which leaves only RememberFile()
  // inside the marked part.
  writeText(dir / "user" / name, "x");
  RV_TRY(auto manager, accessManager(dir));
  if (!setup) begin();
  auto saved = manager->RememberFile((dir / "user" / name).string());
  if (!setup) end();
  return saved;
}

void accessCheck(const fs::path& dir, int rc) {
  auto doc = parseJson(slurp(dir / "data" / "security-scoped-bookmarks.json"));
  std::set<std::string> keys;
  // The order counts: the document must exist and be an object before its "entries" member is
  // looked up.
  if (!doc || !doc->is_object() || !(*doc)["entries"].is_object()) {
    // The key set stays empty in this case, so it matches neither expected set and a second
    // problem is recorded below.
    problem("the store does not parse");
  } else {
    for (const auto& [key, value] : (*doc)["entries"].items()) keys.insert(key);
  }
  // Entries are keyed by full path, so DIR has to be spelled the same way in setup, run and check.
  std::set<std::string> older{(dir / "user" / "a.mp4").string()};
  std::set<std::string> fresher{(dir / "user" / "a.mp4").string(), (dir / "user" / "b.mp4").string()};
  if (rc == 0 && keys != fresher) problem("success reported but the store lacks the new entry");
  if (rc != 0 && keys != fresher && keys != older) problem("the store is neither the old nor the new one");
  // What the manager reads back is what it wrote.
  if (auto again = accessManager(dir); !again) problem("the store does not load: " + again.error().message());
  expectNoLeftovers(dir);
}

// ---- Omni store ------------------------------------------------------------

OmniConversation conversation(const std::string& id) {
  OmniConversation c;
  c.id = id;
  // Times are constants, not the clock, so that omniCheck() can build an equal record later and
  // compare every field.
  c.createdAt = 1767000000;
  c.prompt = "a lighthouse at dusk, " + id;
  c.aspectRatio = "9:16";
  c.durationSec = 8;
  c.turns = std::vector<OmniConversationTurn>{{0, "first", "/videos/" + id + ".mp4", 1767000001}};
  return c;
}

std::string omniPath(const fs::path& dir) { return (dir / "data" / "omni-conversations.json").string(); }

void omniCheck(const fs::path& dir, int rc) {
  auto records = decodeOmniStore(slurp(omniPath(dir)));
  std::vector<std::string> ids;
  if (!records) problem("the store does not decode: " + records.error().message());
  else
    for (const auto& r : *records) ids.push_back(r.id);
  // Vectors, not sets: the order is part of the check, with the new conversation after the old
  // one.
  std::vector<std::string> older{"conv_1"}, fresher{"conv_1", "conv_2"};
  if (rc == 0 && ids != fresher) problem("success reported but the store lacks the new conversation");
  if (rc != 0 && ids != fresher && ids != older) problem("the store is neither the old nor the new one");
  // ids == fresher guarantees two records, which makes index 1 valid. Only the new record is
  // compared in full; conv_1 is recognised by its id.
  if (records && ids == fresher && (*records)[1] != conversation("conv_2")) problem("the new conversation is damaged");
  expectNoLeftovers(dir);
}

// ---- provenance commit --------------------------------------------------------

std::string stagedBytes() {
  std::string s(200 * 1024, '\0');
  // A fixed pattern that the check can compute again. Bytes 0, 1 and 2 are 0, 239 and 230, so a
  // file that is cut short, filled with zeros or has shifted blocks differs from it.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

// run() marks this whole function, so preparing the export and writing the staged file are also
// exposed to injected failures, not just the commit.
Result<void> provenanceExport(const fs::path& dir) {
  RV_TRY(auto exp, provenance::prepareExport({{(dir / "in" / "clip.mov").string()}},
                                             (dir / "out" / "new.mp4").string(), nullptr));
  // FFmpeg's part: the staged output.
  RV_CHECK(writeFileAtomic(exp.staged, stagedBytes(), 0644));
  auto committed = exp.commit();
  // Closed whether or not the commit worked; the commit's result is kept first and is the one
  // returned.
  exp.close();
  return committed;
}

void provenanceCheck(const fs::path& dir, int rc) {
  fs::path out = dir / "out" / "new.mp4";
  if (slurp(dir / "out" / "old.mp4") != "an earlier export") problem("an earlier export was touched");
  // An export publishes up to three things beside each other: the media file, its archive folder
  // and its receipt. One of them is enough to count as published.
  bool any = fs::exists(out) || fs::exists(out.string() + ".provenance") || fs::exists(out.string() + ".provenance.json");
  // After an error, nothing at all is sound. If even one part exists, the whole set has to be
  // complete: a lone receipt, for example, fails below because the media file reads as empty.
  if (rc != 0 && !any) {
    // nothing published: sound
  } else {
    if (slurp(out) != stagedBytes()) problem("the published media file is not complete");
    auto receipt = provenance::parseMediaReceipt(slurp(out.string() + ".provenance.json"));
    if (!receipt) problem("the receipt does not parse");
    else {
      // The digest is taken from the expected bytes, not from the file on disk, so the receipt is
      // checked independently of the media file.
      if (receipt->output_sha256 != sha256Hex(stagedBytes())) problem("the receipt names another output");
      if (receipt->sources.size() != 1) problem("the receipt lacks its source");
      else if (sha256Hex(slurp(out.string() + ".provenance/" + receipt->sources[0].file)) !=
               receipt->sources[0].sha256)
        problem("the archived source is not complete");
      if (slurp(out.string() + ".provenance/" + receipt->sources[0].file + ".provenance.json") !=
          slurp(dir / "in" / "clip.mov.provenance.json"))
        problem("the source's own record was not archived");
    }
  }
  expectNoLeftovers(dir);
}

// ---- template output -------------------------------------------------------

Result<void> templateRender(const fs::path& dir) {
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // TMPDIR is set before the services exist, so temporary folders that follow it land under dir,
  // where expectNoLeftovers() looks.
  FFmpegServiceOptions options;
  options.executablePath = "";
  options.localBinDir = (dir / "localbin").string();
  options.pathEnv = "/usr/bin";
  FFmpegService ffmpeg(std::move(options));
  (void)ffmpeg.ServiceStartup(Context::background());
  // Waits for FFmpeg before begin(), so getting it ready is not counted as part of the save. The
  // limit is 60 seconds.
  RV_CHECK(ffmpeg.WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
  TemplateService service(&ffmpeg, nullptr, nullptr, nullptr, (dir / "out").string());
  RV_CHECK(service.ServiceStartup(Context::background()));
  RenderRequest r;
  r.templateId = "TextOverlay";
  r.props = Json{{"text", "Fault"}};
  r.outputName = "new.mp4";
  // Kept tiny because the render is repeated for many injected failures: 5 frames at 10 fps is
  // half a second of 64 by 64 video.
  r.width = 64, r.height = 64, r.fps = 10, r.durationInFrames = 5;
  r.quality = "fast";
  begin();
  auto rendered = service.Render(r);
  end();
  if (!rendered) return fail(rendered.error());
  return {};
}

void templateCheck(const fs::path& dir, int rc) {
  fs::path out = dir / "out" / "new.mp4";
  if (slurp(dir / "out" / "old.mp4") != "an earlier render") problem("an earlier render was touched");
  bool any = fs::exists(out) || fs::exists(out.string() + ".provenance") || fs::exists(out.string() + ".provenance.json");
  if (rc != 0 && !any) {
    // nothing published: sound
  } else {
    std::string video = slurp(out);
    // The encoder's output can't be predicted here as stagedBytes() can. The size test catches a
    // missing or stub file, and the digest in the receipt then ties the rest to what was rendered.
    if (video.size() < 100) problem("the published video is not complete");
    auto receipt = provenance::parseMediaReceipt(slurp(out.string() + ".provenance.json"));
    if (!receipt) problem("the receipt does not parse");
    else {
      if (receipt->output_sha256 != sha256Hex(video)) problem("the receipt names another output");
      for (const auto& s : receipt->sources)
        if (sha256Hex(slurp(out.string() + ".provenance/" + s.file)) != s.sha256)
          problem("an archived source is not complete: " + s.file);
    }
  }
  expectNoLeftovers(dir);
}

// ---- update staging --------------------------------------------------------

std::string payloadBytes() {
  // 307,217 bytes. The odd 17 keep the length from being a multiple of a block size, so the last
  // piece of the download is a partial one.
  std::string s(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

Result<void> updateStage(const fs::path& dir) {
  ::setenv("CURL_CA_BUNDLE", (dir / "cert.pem").c_str(), 1);
  // The first key signs the feed and the second goes to the engine, so the pair must come from the
  // same call.
  RV_TRY(auto keys, update::generateKeyPair());
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  std::string payload = payloadBytes();
  // The system picks a free port, so the origin and the signed feed that carries it can only be
  // built after binding.
  int port = server.bind_to_any_port("127.0.0.1");
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  update::Feed f =
      testsupport::signedFeed(origin, "0.5.0", "portable", "reelvane-0.5.0-linux-amd64.tar.gz", payload, keys.first);
  std::string feed = dumpJson(testsupport::feedToJson(f));
  // Both paths must agree with what the engine asks for: the feed address given to update::New()
  // plus the platform's file name, and the package name in the signed feed.
  server.Get("/feed/linux-amd64-portable.json",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(feed, "application/json"); });
  server.Get("/pkg/reelvane-0.5.0-linux-amd64.tar.gz",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "application/gzip"); });
  std::thread serving([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::SSLServer& s;
    std::thread& t;
    // Runs on every return below, early ones included. It is declared after the server and the
    // thread and so is destroyed before them; a std::thread destroyed while still joinable would
    // end the process.
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{server, serving};
  // Waits for the accept loop, at most 2000 naps of a millisecond, or about two seconds.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  update::EngineOptions o;
  o.executable = (dir / "app" / "reelvane").string();
  o.updatesDir = (dir / "updates").string();
  o.spareBytes = 0;
  o.checkTimeout = std::chrono::milliseconds(20000);
  // Reports success without starting anything, so staging can finish and no helper process
  // replaces the application.
  o.startHelper = [](const Context&, const update::HelperRequest&) -> Result<void> { return {}; };
  // The running version, 0.4.53, is below the 0.5.0 in the feed, which is what makes Check() find
  // a release.
  RV_TRY(auto engine, update::New({}, {"Reelvane", "0.4.53", origin + "/feed/", keys.second, true, true}, o));
  RV_TRY(auto found, engine->Check(Context::background()));
  if (!found) return fail("no release found");
  // Key making, the server and the feed check are done by now; only the download and staging are
  // marked.
  begin();
  auto staged = engine->installBody(Context::background(), *found);
  end();
  return staged;
}

void updateCheck(const fs::path& dir, int rc) {
  std::vector<fs::path> work;
  std::error_code ec;
  // A missing updates folder gives an empty list here instead of an exception. That is sound after
  // an error and a problem after success.
  for (const auto& e : fs::directory_iterator(dir / "updates", ec))
    if (e.path().filename().string().starts_with("update-")) work.push_back(e.path());
  // Stricter than the other stores: after an error no work folder may remain, not even a complete
  // one.
  if (rc != 0 && !work.empty()) problem("a failed download left its work folder: " + work[0].string());
  if (rc == 0) {
    if (work.size() != 1) problem("success reported without one work folder");
    else {
      if (slurp(work[0] / "reelvane-0.5.0-linux-amd64.tar.gz") != payloadBytes())
        problem("the staged package is not complete");
      auto req = parseJson(slurp(work[0] / "request.json"));
      if (!req || (*req)["PayloadDigest"] != sha256Hex(payloadBytes())) problem("the request file is not complete");
    }
  }
  expectNoLeftovers(dir);
}

// ---- the commands -------------------------------------------------------------

Result<void> setup(const std::string& store, const fs::path& dir) {
  if (store == "prefs") return prefsSave(dir, false, "/old");
  // Nothing to prepare: the missing data folder is itself the starting state.
  if (store == "prefs-fresh") return {};
  if (store == "fileaccess") return accessSave(dir, true);
  if (store == "omni") return omniSave(omniPath(dir), conversation("conv_1"));
  if (store == "provenance") {
    writeText(dir / "in" / "clip.mov", std::string(150 * 1024, 'v'));
    // Gives the source clip a record of its own, so that the export has one to archive and
    // provenanceCheck() has one to compare it with.
    provenance::MediaReceipt prior;
    prior.ai_origin = "reelvane-runway";
    prior.operation = std::string(provenance::kOperationProvider);
    prior.credentials = std::string(provenance::kCredentialsProvider);
    RV_CHECK(provenance::saveMediaReceipt((dir / "in" / "clip.mov").string(), prior));
    writeText(dir / "out" / "old.mp4", "an earlier export");
    return {};
  }
  if (store == "templates") {
    fs::create_directories(dir / "tmp");
    writeText(dir / "out" / "old.mp4", "an earlier render");
    return {};
  }
  if (store == "update") {
    writeText(dir / "app" / "reelvane", "#!/bin/sh\n");
    writeText(dir / "app" / "install-receipt.json", "{}\n");
    // One certificate for all runs (FAULT_SHARED, the runner's folder).
    const char* shared = std::getenv("FAULT_SHARED");
    // Without FAULT_SHARED the certificate is made in DIR itself and the copying below is skipped.
    fs::path certs = shared ? fs::path(shared) : dir;
    if (!fs::exists(certs / "cert.pem")) {
      fs::create_directories(certs);
      // The subjectAltName is needed because the client connects to an IP address and checks the
      // certificate against it.
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (certs / "key.pem").string() + "' -out '" +
                        (certs / "cert.pem").string() + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) return fail("openssl could not make a certificate");
    }
    if (certs != dir) {
      // updateStage() reads both files from DIR. copy_file() throws if the target exists, so setup
      // needs a DIR that has not been set up before.
      fs::copy_file(certs / "cert.pem", dir / "cert.pem");
      fs::copy_file(certs / "key.pem", dir / "key.pem");
    }
    return {};
  }
  return fail("unknown store " + store);
}

Result<void> run(const std::string& store, const fs::path& dir) {
  if (store == "prefs") return prefsSave(dir, false, "/new");
  if (store == "prefs-fresh") return prefsSave(dir, true, "/new");
  if (store == "fileaccess") return accessSave(dir, false);
  if (store == "omni") {
    // omniSave() and the export are marked here; the other stores set the markers inside their own
    // helpers, after preparation that must not be counted.
    begin();
    auto saved = omniSave(omniPath(dir), conversation("conv_2"));
    end();
    return saved;
  }
  if (store == "provenance") {
    begin();
    auto done = provenanceExport(dir);
    end();
    return done;
  }
  if (store == "templates") return templateRender(dir);
  if (store == "update") return updateStage(dir);
  return fail("unknown store " + store);
}

bool check(const std::string& store, const fs::path& dir, int rc) {
  if (store == "prefs") prefsCheck(dir, false, rc);
  else if (store == "prefs-fresh") prefsCheck(dir, true, rc);
  else if (store == "fileaccess") accessCheck(dir, rc);
  else if (store == "omni") omniCheck(dir, rc);
  else if (store == "provenance") provenanceCheck(dir, rc);
  else if (store == "templates") templateCheck(dir, rc);
  else if (store == "update") updateCheck(dir, rc);
  else problem("unknown store " + store);
  // Every problem goes to stderr with the store's name in front; the result is true only if there
  // were none.
  for (const auto& p : g_problems) std::fprintf(stderr, "%s: %s\n", store.c_str(), p.c_str());
  return g_problems.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // Exit 0 in a sanitizer build, whose runtime probes memory with writes of
  // its own (which must not fail).
  if (argc == 2 && std::string_view(argv[1]) == "sanitized") {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#else
    return 1;
#endif
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: fault_driver setup|run|check STORE DIR [RC]\n");
    return 2;
  }
  setLogToStderr(false);
  std::string command = argv[1], store = argv[2];
  fs::path dir = argv[3];
  // A missing RC counts as 0, so the outcome is then held to the rules for a successful save.
  if (command == "check") return check(store, dir, argc > 4 ? std::atoi(argv[4]) : 0) ? 0 : 1;
  auto done = command == "setup" ? setup(store, dir) : run(store, dir);
  if (done) return 0;
  // An error with no text gets its own code, 3, so the runner can tell it from a properly reported
  // failure, which is 1.
  if (done.error().message().empty()) {
    std::fprintf(stderr, "%s: an error without a message\n", store.c_str());
    return 3;
  }
  std::fprintf(stderr, "%s\n", done.error().message().c_str());
  // A failed setup exits with 2, so it is not mistaken for a save that reported an error.
  return command == "setup" ? 2 : 1;
}
