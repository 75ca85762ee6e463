// Reading and validating an embedded manifest.
#include <fcntl.h>
#include <unistd.h>

#include <c2pa.h>

#include <fmt/format.h>

#include "credentials/credentials.h"
#include "credentials/sdk.h"

namespace rv::credentials {
namespace {

// A failure code the SDK reports for a signer that is not on a trust list:
// expected for the installation's own certificate, so it is not a fault.
bool isTrustOnly(const std::string& code) {
  return code == "signingCredential.untrusted" || code == "timeStamp.untrusted";
}

// Prefers common_name and falls back to issuer; an empty string counts as absent.
std::string nameOf(const Json& info) {
  if (!info.is_object()) return "";
  for (const char* k : {"common_name", "issuer"})
    if (auto it = info.find(k); it != info.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return "";
}

// Never fails on an odd report: a missing key, a value that is no string, or a j that is no object
// reads as "". The callers rely on this and test only for emptiness.
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Copies what the active manifest says into v and does not decide v.status. When the report names
// no active manifest, or it is not an object, v stays as it was.
void fillFromManifest(Verdict& v, const Json& store) {
  const std::string active = str(store, "active_manifest");
  const Json* m = nullptr;
  if (auto ms = store.find("manifests"); ms != store.end() && ms->is_object())
    if (auto it = ms->find(active); it != ms->end()) m = &*it;
  if (!m || !m->is_object()) return;
  if (auto si = m->find("signature_info"); si != m->end()) {
    v.issuer = str(*si, "issuer");
    v.signer = nameOf(*si);
    v.time = str(*si, "time");
  }
  if (auto g = m->find("claim_generator_info"); g != m->end() && g->is_array() && !g->empty()) {
    // Only the first generator entry is used: name "Editor" with version "2.1" gives "Editor 2.1",
    // and without a version just "Editor".
    v.generator = str((*g)[0], "name");
    if (auto ver = str((*g)[0], "version"); !ver.empty()) v.generator += " " + ver;
  }
  if (auto as = m->find("assertions"); as != m->end() && as->is_array()) {
    for (const auto& a : *as) {
      // Tests for a prefix, so versioned labels such as "c2pa.actions.v2" match too.
      if (str(a, "label").rfind("c2pa.actions", 0) != 0) continue;
      auto data = a.find("data");
      if (data == a.end() || !data->is_object()) continue;
      auto acts = data->find("actions");
      if (acts == data->end() || !acts->is_array()) continue;
      for (const auto& act : *acts) {
        v.actions.push_back(str(act, "action"));
        // The first source type found wins, across all action assertions; later ones do not
        // replace it.
        if (auto t = str(act, "digitalSourceType"); !t.empty() && v.digitalSourceType.empty()) v.digitalSourceType = t;
      }
    }
  }
  if (auto ings = m->find("ingredients"); ings != m->end() && ings->is_array()) {
    for (const auto& ing : *ings) {
      Verdict::Source s;
      s.title = str(ing, "title");
      s.hash = str(ing, "hash");
      // An ingredient counts as having credentials when it names an active manifest of its own.
      s.hasCredentials = !str(ing, "active_manifest").empty();
      // Can only clear credentialsValid, so the order in which the two status lists below are read
      // does not matter.
      auto failures = [&](const Json& list) {
        if (!list.is_array()) return;
        for (const auto& st : list)
          if (!isTrustOnly(str(st, "code"))) s.credentialsValid = false;
      };
      if (auto vr = ing.find("validation_results"); vr != ing.end() && vr->is_object())
        if (auto am = vr->find("activeManifest"); am != vr->end() && am->is_object())
          if (auto f = am->find("failure"); f != am->end()) failures(*f);
      if (auto vs = ing.find("validation_status"); vs != ing.end()) {
        // v1/v2 ingredients list every status; only the failure codes matter.
        if (vs->is_array())
          for (const auto& st : *vs) {
            const std::string code = str(st, "code");
            // This list also holds successes, so the code's wording decides:
            // "assertion.dataHash.mismatch" clears the flag, "assertion.dataHash.match" does not.
            if (!isTrustOnly(code) && code.find("mismatch") != std::string::npos) s.credentialsValid = false;
          }
      }
      // This adds to the problems without making the file itself invalid: verify sets the status
      // from the active manifest's own results. It must come before the move below, which empties
      // s.
      if (s.hasCredentials && !s.credentialsValid) v.problems.push_back(fmt::format("ingredient {}: its own credentials are invalid", s.title));
      v.ingredients.push_back(std::move(s));
    }
  }
  // Computed last, because it depends on the source type the action loop has settled on.
  v.ai = v.digitalSourceType == kTrainedAlgorithmicMedia || v.digitalSourceType == kCompositeWithTrainedAlgorithmicMedia;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. The return after the
// switch covers a value outside the enum.
std::string_view statusName(Verdict::Status s) {
  switch (s) {
    case Verdict::Status::Valid: return "valid";
    case Verdict::Status::Invalid: return "invalid";
    case Verdict::Status::None: return "none";
  }
  return "none";
}

// An error result means the check could not be carried out, for instance because the file did not
// open. Missing or damaged credentials are findings, and come back as a Verdict.
Result<Verdict> verify(const std::string& path, const Context& ctx) {
  Verdict v;
  std::string mime = signableMimeType(path);
  if (mime.empty()) {
    v.summary = "This kind of file cannot carry content credentials.";
    return v;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(fmt::format("open {}", path), errno));
  // Declared before the context and the reader, so it is destroyed after them and the reader never
  // outlives its stream.
  sdk::Stream stream(UniqueFd(fd), ctx);

  sdk::Ptr<C2paContext> context = sdk::makeContext();
  if (!context) return fail("content credentials: " + sdk::lastError());
  C2paReader* reader = c2pa_reader_from_context(context.get());
  // The call takes the first reader over and returns its replacement, so only the new pointer is
  // used from here on.
  if (reader) reader = c2pa_reader_with_stream(reader, mime.c_str(), stream.get());
  if (!reader) {
    // Fetched before anything else, since it is the SDK's last error and a further SDK call could
    // replace it.
    const std::string err = sdk::lastError();
    // The order of these tests matters: a cancelled job or a failing disk also makes the SDK give
    // up, and would otherwise be reported as damaged credentials.
    if (ctx.done()) return fail(*ctx.err());
    if (stream.error() != 0 && stream.error() != ECANCELED)
      return fail(errnoError(fmt::format("read {}", path), stream.error()));
    // Having no manifest is a normal outcome. The same error with "claim missing" means there is a
    // manifest store but it is broken, so it falls through to Invalid.
    if (err.rfind("ManifestNotFound", 0) == 0 && err.find("claim missing") == std::string::npos) {
      v.status = Verdict::Status::None;
      v.summary = "No content credentials found.";
      return v;
    }
    v.status = Verdict::Status::Invalid;
    v.problems.push_back(err);
    v.summary = "The content credentials are damaged and cannot be read.";
    return v;
  }
  sdk::Ptr<C2paReader> owned(reader);
  char* text = c2pa_reader_json(reader);
  if (!text) return fail("content credentials: " + sdk::lastError());
  // Copied so that the SDK's buffer can be freed at once, ahead of the returns below.
  std::string json = text;
  c2pa_free(text);
  auto report = parseJson(json);
  if (!report) return fail("content credentials: the SDK's report is not JSON");
  const Json& store = *report;

  fillFromManifest(v, store);
  const std::string state = str(store, "validation_state");
  bool failed = state == "Invalid";
  // Each failure other than a trust-only one marks the file as failed and is listed. A file whose
  // sole failure is "signingCredential.untrusted" gains no problem here, so the installation's own
  // certificate passes.
  auto addFailures = [&](const Json& list) {
    if (!list.is_array()) return;
    for (const auto& st : list) {
      const std::string code = str(st, "code");
      if (isTrustOnly(code)) continue;
      failed = true;
      const std::string why = str(st, "explanation");
      v.problems.push_back(why.empty() ? code : fmt::format("{}: {}", code, why));
    }
  };
  // The older validation_status list is read only when validation_results is not there as an
  // object, so no failure is listed twice.
  if (auto vr = store.find("validation_results"); vr != store.end() && vr->is_object()) {
    if (auto am = vr->find("activeManifest"); am != vr->end() && am->is_object())
      if (auto f = am->find("failure"); f != am->end()) addFailures(*f);
  } else if (auto vs = store.find("validation_status"); vs != store.end()) {
    addFailures(*vs);
  }
  v.status = failed ? Verdict::Status::Invalid : Verdict::Status::Valid;
  if (failed)
    v.summary = "The content credentials do not match this file: it was changed after signing, or the manifest is damaged.";
  else
    v.summary = fmt::format("Signed by {}{}{}.", v.signer.empty() ? "an unknown signer" : v.signer,
                            v.time.empty() ? "" : " on " + v.time,
                            v.ai ? "; AI-generated content involved" : "; no AI-generated content recorded");
  return v;
}

Json verdictToJson(const Verdict& v) {
  // Starting from an explicit array makes a verdict without ingredients give [] and not null.
  Json ingredients = Json::array();
  for (const auto& s : v.ingredients)
    ingredients.push_back({{"title", s.title},
                           {"hash", s.hash},
                           {"has_credentials", s.hasCredentials},
                           {"credentials_valid", s.credentialsValid}});
  return Json{{"status", statusName(v.status)},
              {"summary", v.summary},
              {"signer", v.signer},
              {"issuer", v.issuer},
              {"time", v.time},
              {"generator", v.generator},
              {"ai", v.ai},
              {"digital_source_type", v.digitalSourceType},
              {"actions", v.actions},
              {"ingredients", ingredients},
              {"problems", v.problems}};
}

}  // namespace rv::credentials
