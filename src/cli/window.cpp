// Handing over to the window program, and the start-up step both programs
// share.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/cli.h"
#include "update/bootstrap.h"
#include "update/install.h"

namespace rv::cli {

namespace fs = std::filesystem;

int startWindowProgram(int argc, char** argv) {
  // Links resolved: /usr/bin/reelvane reads as /usr/lib/reelvane/reelvane.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "reelvane: could not find the window program: %s\n", ec.message().c_str());
    return 1;
  }
  std::string window = (self.parent_path() / kWindowProgram).string();
  // argv[0] stays as the person typed it; the window names itself.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  ::execv(window.c_str(), args.data());
  std::fprintf(stderr, "reelvane: could not start the window program %s: %s\n", window.c_str(), std::strerror(errno));
  return 1;
}

std::optional<int> startupBootstrap(int argc, char** argv,
                                    const std::function<void(const std::string&, const std::string&)>& notice,
                                    const std::function<bool(const std::vector<std::string>&)>& helper) {
  update::BootstrapOptions options;
  options.args.assign(argv + 1, argv + argc);
  options.notice = notice;
  options.helper = helper;
  options.recover = [](const std::string& folder) {
    if (auto r = update::recoverInterruptedReplace(folder); !r)
      std::fprintf(stderr, "reelvane: could not finish an interrupted update in %s: %s\n", folder.c_str(),
                   r.error().message().c_str());
  };
  return update::Bootstrap(options);
}

}  // namespace rv::cli
