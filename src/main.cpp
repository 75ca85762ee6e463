#include "app/application.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // `reelvane render|image-video|replace-audio …` runs without the window.
  if (auto code = rv::cli::runCommandLine(argc, argv)) return *code;
  return rv::app::runApplication(argc, argv);
}
