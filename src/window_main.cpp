// reelvane-window: the program with the window. `reelvane` (main.cpp) starts
// it in its own place (exec) for anything that is not a command-line command,
// so the command line never loads GTK or WebKit. Run on its own it still
// takes the commands too.
#include "app/application.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // The update machinery has the first word: the helper runs here.
  if (auto code = rv::app::runBootstrap(argc, argv)) return *code;
  if (auto code = rv::cli::runCommandLine(argc, argv)) return *code;
  return rv::app::runApplication(argc, argv);
}
