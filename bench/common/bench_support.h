// What every benchmark shares: the median, alternating A/B pairs and the peak
// RSS of a spawned program. Header-only; benchmarks are not tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace rv::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs a and b alternately `pairs` times; each returns its time in seconds.
// The result holds the ratio a/b of every pair (take its median).
inline std::vector<double> pairRatios(int pairs, const std::function<double()>& a, const std::function<double()>& b) {
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    const double ta = a();
    const double tb = b();
    if (tb > 0) ratios.push_back(ta / tb);
  }
  return ratios;
}

// VmHWM of a process ("self" or a pid): the peak of its own address space
// since its exec. getrusage's ru_maxrss would not do for spawned children: it
// carries the spawning parent's size over the exec.
inline long peakKiB(const std::string& pid) {
  FILE* f = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  std::fclose(f);
  return kib;
}

struct Spawned {
  double seconds = 0;
  long peakKiB = 0;  // the program's own peak, sampled while it ran
  int status = -1;
};

// Runs a program (found on PATH unless the name has a '/') to its end, stdin
// and stdout on /dev/null, stderr too unless showErrors, sampling its peak RSS
// every millisecond: VmHWM only grows, so the last sample before the exit is
// its peak (within one sampling interval of growth).
inline Spawned spawnAndMeasure(const std::string& program, const std::vector<std::string>& args,
                               bool showErrors = false) {
  std::vector<std::string> store = {program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!showErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Spawned out;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return out;
  const std::string id = std::to_string(pid);
  while (true) {
    const long kib = peakKiB(id);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      out.status = status;
      break;
    }
    out.peakKiB = std::max(out.peakKiB, kib);
    usleep(1000);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

}  // namespace rv::bench
