/*
 * Runs helper programs for tests and collects their output. runProcess spawns a binary with
 * standard input from /dev/null and its output on two pipes. It then loops on poll() to gather
 * both pipes until they close or a deadline passes, with options to throttle, stall, truncate or
 * signal along the way, and finally reaps the child for its status. runOrphaned puts a forked
 * intermediate parent between this process and the binary, kills that parent once the binary has
 * started, and measures how long the orphan lives on; this process becomes subreaper so it can
 * still wait for the orphan. SpawnVectors builds the argument and environment arrays that both
 * use.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The current environment, copied into every spawned process's environment.
extern char** environ;

namespace velmor::testing {

// Each line of standard error is parsed as JSON; any line that is not JSON, an empty one included,
// makes parse throw.
std::vector<nlohmann::json> ProcessResult::events() const {
  std::vector<nlohmann::json> parsed;
  std::istringstream lines(stderrBytes);
  std::string line;
  while (std::getline(lines, line)) parsed.push_back(nlohmann::json::parse(line));
  return parsed;
}

namespace {

// An argument vector and an environment (this process's with `env` added or replaced),
// kept alive for a spawn.
struct SpawnVectors {
  // argv[0] is the binary path. The char pointers point into argStore and envStore, which are
  // filled completely before any pointer is taken. Environment entries are split at their first
  // '='; entries without one are dropped, `env` overrides keys of the same name, and the map sorts
  // the result by name.
  SpawnVectors(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
    argStore.push_back(binary);
    argStore.insert(argStore.end(), args.begin(), args.end());
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) envMap[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) envMap[k] = v;
    for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
};

}  // namespace

ProcessResult runProcess(const std::string& binary, const ProcessOptions& options) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the ones dup2 places at descriptors 1
  // and 2, since dup2 clears the flag on the copy.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  SpawnVectors vectors(binary, options.args, options.env);
  auto& argv = vectors.argv;
  auto& envp = vectors.envp;

  // F_SETPIPE_SZ sets the pipe's capacity, which decides how much the child can write before its
  // writes block.
  if ((options.stdoutPipeBytes > 0 && fcntl(out[0], F_SETPIPE_SZ, options.stdoutPipeBytes) < 0) ||
      (options.stderrPipeBytes > 0 && fcntl(err[0], F_SETPIPE_SZ, options.stderrPipeBytes) < 0)) {
    throw std::runtime_error("F_SETPIPE_SZ");
  }

  // A child inherits an ignored SIGPIPE; any other disposition starts at the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // POSIX_SPAWN_SETSIGDEF resets SIGPIPE to its default in the child. Otherwise this process
  // ignores SIGPIPE just around the spawn, because an ignored disposition carries over into the
  // child, and restores the old action right after.
  if (!options.sigpipeIgnored) sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  struct sigaction previous {};
  if (options.sigpipeIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (options.sigpipeIgnored) sigaction(SIGPIPE, &previous, nullptr);
  // Closing these write ends leaves the child as the only writer, so a read returns end of file
  // once the child closes its output.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + binary);
  }

  ProcessResult result;
  bool signalled = false;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + options.timeout;
  // When stdout is not read, its slot is -1, which poll skips, and `open` counts only the pipes
  // that are read. out[0] then stays open and unread until the end.
  pollfd fds[2] = {{options.readStdout ? out[0] : -1, POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = options.readStdout ? 2 : 1;
  // A slow reader's pipe stays out of poll(), which would otherwise wake at once while it is full.
  int slowFd = -1;
  // With readEvery, stdout leaves the poll set entirely and is read only in timed turns below.
  if (options.readEvery && options.readStdout) std::swap(slowFd, fds[0].fd);
  auto nextRead = started;
  while (open > 0) {
    // Once closeStdoutAfter bytes have been read, the read end is closed, so the child's later
    // writes to stdout have no reader.
    if (options.closeStdoutAfter && fds[0].fd >= 0 && result.stdoutBytes.size() >= *options.closeStdoutAfter) {
      close(fds[0].fd);
      fds[0].fd = -1;
      --open;
    }
    // poll() skips a negative descriptor: a stalled pipe stays open and unread.
    const auto since = std::chrono::steady_clock::now() - started;
    const auto stalled = [&](const ProcessOptions::Stall& stall) {
      return since >= stall.start && since < stall.start + stall.length;
    };
    // A stalled descriptor is stored as -2 - fd (fd 7 becomes -9). poll ignores it, it stays
    // distinct from -1, which means closed, and the fd can be recovered when the stall ends or at
    // cleanup.
    if (options.stdoutStall && fds[0].fd != -1) fds[0].fd = stalled(*options.stdoutStall) ? -2 - out[0] : out[0];
    if (options.stderrStall && fds[1].fd != -1) fds[1].fd = stalled(*options.stderrStall) ? -2 - err[0] : err[0];
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the loop left; waitpid below still reaps it.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // The wait is capped at 100 ms so that stalls, read turns and the inspect and signal callbacks
    // are rechecked often. A poll error, such as an interrupted call, simply retries.
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100))) < 0) continue;
    if (slowFd >= 0 && std::chrono::steady_clock::now() >= nextRead) {
      // What is waiting now, then nothing until the next turn.
      nextRead += *options.readEvery;
      const auto turnEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      // A turn reads for at most 250 ms, waiting up to 5 ms for each chunk, and ends early once
      // the pipe is empty.
      while (std::chrono::steady_clock::now() < turnEnd) {
        pollfd waiting{slowFd, POLLIN, 0};
        if (poll(&waiting, 1, 5) <= 0 || !(waiting.revents & (POLLIN | POLLHUP))) break;
        char chunk[65536];
        const ssize_t got = read(slowFd, chunk, sizeof chunk);
        if (got <= 0) {
          close(slowFd);
          slowFd = -1;
          --open;
          break;
        }
        result.stdoutBytes.append(chunk, static_cast<std::size_t>(got));
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      // End of file or an error closes that pipe; the loop ends when `open` reaches zero.
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.stdoutBytes : result.stderrBytes).append(chunk, static_cast<std::size_t>(got));
    }
    // inspect runs on every pass until a signal has been sent.
    if (!signalled && options.inspect) options.inspect(pid);
    if (!signalled && options.signalWhen) {
      // A non-zero return from signalWhen is sent as a signal once, and neither callback is
      // consulted again.
      if (const int sig = options.signalWhen(result.stdoutBytes, result.stderrBytes)) {
        kill(pid, sig);
        signalled = true;
      }
    }
  }
  if (slowFd >= 0) close(slowFd);
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
    // Stalled descriptors are decoded back from -2 - fd so that they are closed too.
    if (fd.fd < -1) close(-2 - fd.fd);
  }
  if (!options.readStdout) close(out[0]);
  int status = 0;
  // Blocks until the child has exited. Only the field matching how it ended, exit status or
  // terminating signal, is filled in.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

OrphanResult runOrphaned(const std::string& binary, const OrphanOptions& options) {
  // As subreaper, this process inherits the binary once the intermediate parent dies, so
  // waitpid(child) below still works.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
  int out[2];
  int err[2];
  int told[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // Everything the parent needs is made before the fork: after it, the parent only spawns.
  SpawnVectors vectors(binary, options.args, options.env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);

  const pid_t parent = fork();
  if (parent < 0) throw std::runtime_error("fork");
  if (parent == 0) {
    signal(SIGPIPE, SIG_IGN);  // inherited across exec
    pid_t child = 0;
    // If the spawn fails, the intermediate exits without writing, and the parent's read on `told`
    // then ends short.
    if (posix_spawn(&child, binary.c_str(), &actions, &attributes, vectors.argv.data(), vectors.envp.data()) != 0)
      _exit(1);
    (void)!write(told[1], &child, sizeof child);
    for (;;) pause();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  close(err[1]);
  // Without this copy of the write end, a failed spawn lets the read below see end of file instead
  // of blocking.
  close(told[1]);
  pid_t child = 0;
  const bool spawned = read(told[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  close(told[0]);
  if (!spawned) {
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    throw std::runtime_error("cannot start " + binary);
  }

  OrphanResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Reads what is there for up to `limit`; false once both have ended.
  auto drain = [&](std::chrono::milliseconds limit) {
    // A poll timeout does not end the draining; it stops only once both pipes have reached end of
    // file.
    if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return fds[0].fd >= 0 || fds[1].fd >= 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.stdoutBytes : result.stderrBytes).append(chunk, static_cast<std::size_t>(got));
    }
    return fds[0].fd >= 0 || fds[1].fd >= 0;
  };
  const auto spawnedAt = std::chrono::steady_clock::now();
  // Here `started` is set after `settle` without looking at any output.
  if (options.readersDieWithParent) {
    // The parent's copies are the only ones left.
    close(out[0]);
    close(err[0]);
    fds[0].fd = fds[1].fd = -1;
    std::this_thread::sleep_for(options.settle);
    result.started = true;
  } else if (!options.startedWhen) {
    while (std::chrono::steady_clock::now() - spawnedAt < options.settle && drain(std::chrono::milliseconds(50))) {
    }
    result.started = true;
  } else {
    // startedWhen is checked before each drain for up to 20 seconds. If it never holds, started
    // stays false, yet the parent is still killed below.
    while (std::chrono::steady_clock::now() - spawnedAt < std::chrono::seconds(20)) {
      if (options.startedWhen(result.stdoutBytes, result.stderrBytes)) {
        result.started = true;
        break;
      }
      if (!drain(std::chrono::milliseconds(50))) break;
    }
  }
  // Killing the intermediate parent is what orphans the binary; `orphaned` marks that moment.
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  const auto orphaned = std::chrono::steady_clock::now();

  int status = 0;
  for (;;) {
    // Polled with WNOHANG. outlived is the time from orphaning to the binary's exit, or to the
    // grace limit, past which it is killed and `ended` stays false.
    const pid_t done = waitpid(child, &status, WNOHANG);
    const auto now = std::chrono::steady_clock::now();
    if (done == child) {
      result.ended = true;
      result.outlived = std::chrono::duration_cast<std::chrono::milliseconds>(now - orphaned);
      break;
    }
    if (now - orphaned > options.grace) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result.outlived = std::chrono::duration_cast<std::chrono::milliseconds>(now - orphaned);
      break;
    }
    // Output keeps being drained while waiting, so a child blocked on a full pipe can go on.
    if (fds[0].fd >= 0 || fds[1].fd >= 0) {
      drain(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  while (drain(std::chrono::milliseconds(100))) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

// The path comes from VELMOR_SIM_BINARY, a macro defined outside this file.
std::string simBinary() { return VELMOR_SIM_BINARY; }

// mkstemp creates a uniquely named file, which is then reopened by name and filled with the
// compact JSON text. Nothing here removes it.
std::string writeScenario(const nlohmann::json& scenario) {
  char path[] = "/tmp/velmor-scenario-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  std::ofstream(path) << scenario.dump();
  return path;
}

// Reads little-endian signed 16-bit samples: bytes 0x34, 0x12 give 0x1234 = 4660, and 0xFF, 0xFF
// give -1. An odd trailing byte is ignored.
std::vector<std::int16_t> pcmSamples(const std::string& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

}  // namespace velmor::testing
