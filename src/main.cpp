// reelvane: the command line (`reelvane render|image-video|replace-audio|
// transcribe`, --help, --version) without any window library; everything
// else (no arguments, --headless, the update helper, the window's switches)
// is handed to reelvane-window beside this program, in this process's place.
#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) {
  if (!rv::cli::isCommandLine(argc, argv)) return rv::cli::startWindowProgram(argc, argv);
  auto notice = [](const std::string&, const std::string& text) { std::fprintf(stderr, "reelvane: %s\n", text.c_str()); };
  if (auto code = rv::cli::startupBootstrap(argc, argv, notice, nullptr)) return *code;
  return *rv::cli::runCommandLine(argc, argv);
}
