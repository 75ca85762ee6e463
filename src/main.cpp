#include "app/application.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // The update machinery has the first word: the helper runs here.
  if (auto code = rv::app::runBootstrap(argc, argv)) return *code;
  // `reelvane render|image-video|replace-audio …` runs without the window.
  if (auto code = rv::cli::runCommandLine(argc, argv)) return *code;
  return rv::app::runApplication(argc, argv);
}
