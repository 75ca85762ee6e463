// Hidden, bounded child processes. Programs are started from an argument list,
// never through a shell; stdin is /dev/null; each child leads its own process
// group and the whole group is killed (SIGKILL) when the bound context ends.
// A child also gets SIGKILL when the thread that started it ends (it waits in
// run(), so: when this process dies, however it dies).
//
// Once the child has exited (or been killed), waiting for its output pipes to
// close is abandoned after the wait delay (2 s): a grandchild that inherited a
// pipe cannot block the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace rv {

struct ProcessResult {
  int exitCode = -1;        // exit status; -1 when ended by a signal
  int signal = 0;           // terminating signal, 0 when it exited
  bool killedByUs = false;  // the context ended and we killed the group
  std::string stdoutText;   // captured when no stdout sink was given
  std::string stderrText;   // captured when no stderr sink was given
  bool success() const { return exitCode == 0 && !killedByUs; }
};

// A child-process description: built, then run by the caller.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<Context> context;
  std::chrono::milliseconds waitDelay{2000};
  std::string workingDir;                // empty: inherit
  std::vector<std::string> extraEnv;     // "NAME=value", added to the inherited environment
  // Sinks receive output chunks as they arrive, on the thread that calls run().
  // Without a sink the stream is collected into the result.
  std::function<void(std::string_view)> onStdout;
  std::function<void(std::string_view)> onStderr;
  bool discardStdout = false;

  // Starts the child and waits for it. Fails only when it cannot be started;
  // a non-zero exit is reported in the result. When the context ends the result
  // has killedByUs set.
  [[nodiscard]] Result<ProcessResult> run() const;
};

// Kills (SIGKILL) the process group of every child a Command is running
// now: the last step of a shutdown that did not end in time. Any thread.
void killRunningChildren();

// Go's exec.Command / exec.CommandContext with the wait delay set.
Command execCommand(std::string program, std::vector<std::string> args);
Command execCommandContext(const Context& ctx, std::string program, std::vector<std::string> args);

// A regular file (symlinks followed) with at least one execute bit.
bool isExecutableFile(const std::string& path);

// The PATH search for name: the first "<dir>/<name>" that is an executable
// file. Relative PATH entries (including empty ones) are skipped, so the
// current directory is never searched.
std::string lookPath(std::string_view name, std::string_view pathEnv);

// Starts a program in its own session without waiting for it: an
// intermediate child exits at once, so the program is not our child and
// nothing is left to reap. stdin, stdout and stderr are /dev/null. Fails
// ("fork/exec PROGRAM: REASON") when it cannot be started.
[[nodiscard]] Result<void> startDetached(const std::string& program, const std::vector<std::string>& args);

// A program started in a session of its own that is our child (we may wait
// for it, or leave it to be adopted when we exit): no controlling terminal,
// stdin/stdout/stderr on /dev/null, no other inherited descriptor, an empty
// signal mask and default dispositions, exactly the environment given.
struct DetachedSpawn {
  std::string program;
  std::vector<std::string> args;
  std::string workingDir;        // empty: inherit
  std::vector<std::string> env;  // "NAME=value", the whole environment
};
// The child's pid (it leads its own session and process group), or
// "fork/exec PROGRAM: REASON".
[[nodiscard]] Result<int> spawnDetached(const DetachedSpawn& child);

// Whether a process with this pid exists (one we may not signal counts).
bool alive(int64_t pid);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// "exit status 1" / "signal: killed", as Go words a failed wait.
std::string describeExit(const ProcessResult& r);

}  // namespace rv
