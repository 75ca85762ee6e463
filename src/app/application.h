// Start-up wiring: builds every service in its fixed order, the server and the
// shell, runs the main loop and shuts everything down again. Main thread only.
#pragma once

#include <optional>

namespace rv::app {

// The whole program; returns the process exit status.
int runApplication(int argc, char** argv);

// The first step of every start, before the command line, the shell and the
// log: the update helper runs and ends here (exit code 0), a start while an
// installation replaces this program ends here (1), and an interrupted
// replacement of a portable installation is finished or rolled back.
std::optional<int> runBootstrap(int argc, char** argv);

}  // namespace rv::app
