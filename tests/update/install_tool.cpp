// reelvane-install-tool: the installation functions from the command line,
// for the shell tests (never shipped).
//   reelvane-install-tool install-deb FEED.json PUBLIC.pem PACKAGE INSTALL_DIR SETUP_LOG [TIMEOUT_SECONDS]
//       installPackage("deb", ...) with the release that FEED.json yields
//       once verified with PUBLIC.pem (as the helper gets it).
//   reelvane-install-tool install FORMAT PACKAGE INSTALL_DIR
//       installPackage with another format (its error).
//   reelvane-install-tool deb-state ADMIN_DIR
//       "STATUS<TAB>VERSION" from installedDebState.
//   reelvane-install-tool extract ARCHIVE DEST EXE
//       extractPortableArchive into the empty folder DEST, then validateBundle.
// The installer is the one test_settings.h names (REELVANE_TEST_DEB_INSTALLER,
// with its dpkg root and key), else the shipped one.
// Errors go to standard error; exit code 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "update/feed.h"
#include "update/install.h"
#include "testbed/test_settings.h"

using namespace rv;
using namespace rv::update;

namespace {

int die(const std::string& msg) {
  std::fprintf(stderr, "reelvane-install-tool: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "install-deb" && (argc == 7 || argc == 8)) {
    auto feedText = readFile(argv[2]);
    auto key = readFile(argv[3]);
    if (!feedText || !key) return die("cannot read the feed or the key");
    auto feed = parseFeed(*feedText);
    if (!feed) return die(feed.error().message());
    auto release = selectRelease(*feed, Target{"Reelvane", "0.0.1", "linux", "amd64", "deb"}, *key);
    if (!release) return die(release.error().message());
    if (!*release) return die("the feed offers nothing newer");
    auto timeout = std::chrono::seconds(argc == 8 ? std::atoi(argv[7]) : 1200);
    Context ctx = Context::withTimeout(Context::background(), timeout);
    auto r = installPackage(ctx, InstallFormat::Deb, argv[4], **release, argv[5], true, argv[6],
                            testsupport::debInstallerFromEnvironment());
    if (!r) return die(r.error().message());
    std::printf("installed %s\n", (*release)->version.c_str());
    return 0;
  }
  if (cmd == "install" && argc == 5) {
    auto format = parseInstallFormat(argv[2]);
    if (!format) return die(std::string("no such format ") + argv[2]);
    auto r = installPackage(Context::background(), *format, argv[3], Release{}, argv[4], true, "",
                            testsupport::debInstallerFromEnvironment());
    if (!r) return die(r.error().message());
    return 0;
  }
  if (cmd == "extract" && argc == 5) {
    auto r = extractPortableArchive(Context::background(), argv[2], argv[3]);
    if (!r) return die(r.error().message());
    if (auto v = validateBundle(*r, argv[4]); !v) return die(v.error().message());
    return 0;
  }
  if (cmd == "deb-state" && argc == 3) {
    auto s = installedDebState(Context::background(), argv[2]);
    if (!s) return die(s.error().message());
    std::printf("%s\t%s\n", s->status.c_str(), s->version.c_str());
    return 0;
  }
  return die("usage: install-deb FEED KEY PACKAGE INSTALL_DIR SETUP_LOG [TIMEOUT] | install FORMAT PACKAGE DIR | deb-state ADMIN_DIR | extract ARCHIVE DEST EXE");
}
