// `reelvane verify FILE... [--json]`: the embedded content credentials and
// the provenance receipt of each file, checked and summarised.
#include <cstdio>

#include <fmt/format.h>

#include "cli/cli.h"
#include "credentials/credentials.h"
#include "provenance/provenance.h"

namespace rv::cli {
namespace {

std::string verifyUsage() {
  return "Usage: reelvane verify [--json] FILE...\n"
         "\n"
         "Checks the content credentials embedded in each file (signature, the hash of\n"
         "the file's bytes, the ingredients) and its provenance receipt (FILE.provenance.json),\n"
         "and prints who made it, when, whether AI was involved and from what.\n"
         "\n"
         "Exit status: 0 all valid, 1 a file is invalid or was changed, 2 a file has no\n"
         "content credentials (and none is invalid).\n";
}

}  // namespace

// Reduces the verdicts to one exit status. An invalid file decides at once, while one without
// credentials is only remembered, because a later invalid file must still win: None followed by
// Invalid gives kExitFailed, not kExitBadRequest. An empty list would give kExitDone; runVerify
// returns before that when no file is named.
int verifyExitStatus(const std::vector<provenance::OutputCheck>& verdicts) {
  bool none = false;
  for (const auto& v : verdicts) {
    if (v.credentials.status == credentials::Verdict::Status::Invalid || v.receipt == "invalid") return kExitFailed;
    if (v.credentials.status == credentials::Verdict::Status::None) none = true;
  }
  return none ? kExitBadRequest : kExitDone;
}

std::string fileVerdictText(const provenance::OutputCheck& v) {
  const auto& c = v.credentials;
  std::string out = fmt::format("{}: {}\n  {}\n", v.path, credentials::statusName(c.status), c.summary);
  if (!c.generator.empty()) out += fmt::format("  made with: {}\n", c.generator);
  // The time is printed only behind a signer; without a signer it is left out even when it is set.
  if (!c.signer.empty()) out += fmt::format("  signed by: {}{}\n", c.signer, c.time.empty() ? "" : ", " + c.time);
  // A file without credentials gets no AI line, since a "no" there would read as a statement that
  // the file never made.
  if (c.status != credentials::Verdict::Status::None)
    out += fmt::format("  AI involved: {}\n", c.ai ? "yes" : "no");
  for (const auto& s : c.ingredients)
    out += fmt::format("  ingredient: {}{}\n", s.title,
                       !s.hasCredentials ? "" : s.credentialsValid ? " (with valid credentials)" : " (its credentials are invalid)");
  for (const auto& p : c.problems) out += fmt::format("  problem: {}\n", p);
  out += fmt::format("  receipt: {}{}\n", v.receipt, v.receiptProblem.empty() ? "" : " — " + v.receiptProblem);
  return out;
}

// Reads the whole command line before checking a file, so an unknown option after several names
// still stops the run with nothing checked. Arguments are taken in order: of --help and an unknown
// option, the first one decides. A lone "-" and an empty argument count as file names.
int runVerify(const std::vector<std::string>& args, const std::function<bool(int)>& stopSignalled) {
  bool json = false;
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (a == "--json") json = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(verifyUsage().c_str(), stdout);
      return kExitDone;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "reelvane: unknown option %s\n\n%s", a.c_str(), verifyUsage().c_str());
      return kExitBadRequest;
    } else files.push_back(a);
  }
  if (files.empty()) {
    std::fprintf(stderr, "reelvane: no files given\n\n%s", verifyUsage().c_str());
    return kExitBadRequest;
  }
  const Context ctx = Context::withCancel(Context::background());
  std::vector<provenance::OutputCheck> verdicts;
  for (const auto& f : files) {
    // Asked once before each file; verdicts already printed stay, but the status is then
    // kExitInterrupted whatever they said.
    if (stopSignalled(0)) {
      std::fprintf(stderr, "reelvane: interrupted\n");
      return kExitInterrupted;
    }
    verdicts.push_back(provenance::checkOutput(f, ctx));
    if (json) std::printf("%s\n", provenance::outputCheckToJson(verdicts.back()).dump().c_str());
    else std::fputs(fileVerdictText(verdicts.back()).c_str(), stdout);
    // Flushed per file, so a reader on a pipe gets each verdict when it is ready and not when the
    // buffer fills.
    std::fflush(stdout);
  }
  return verifyExitStatus(verdicts);
}

}  // namespace rv::cli
