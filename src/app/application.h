// Start-up wiring: builds every service in its fixed order, the server and the
// shell, runs the main loop and shuts everything down again. Main thread only.
#pragma once

namespace rv::app {

// The whole program; returns the process exit status.
int runApplication(int argc, char** argv);

}  // namespace rv::app
