/*
 * Sets up a throwaway home directory tree and a private D-Bus session bus whose environment points
 * into that tree, so anything the bus starts sees only the test's data. The constructor creates
 * the tree and makes this process a child subreaper. writeCalendar and writeSource place data
 * files; start then writes the bus config, forks dbus-daemon as the leader of its own process
 * group with a filtered environment, and waits for its socket. processes finds live members of
 * that group through /proc. stop signals the group, reaps it, escalates to SIGKILL, and checks
 * that nothing mentioning the directory survives; the destructor stops and deletes the tree.
 */
#include "platform/eds/eds_test_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/server_processes.h"

// The process environment, which start filters and copies into the bus's environment.
extern char** environ;

namespace velmor::testing {
namespace {

// "" for a file that cannot be read: a process's files in /proc fail to read (the library
// throws) while it exits, and the processes looked at here come and go.
std::string readFile(const std::string& path) {
  try {
    // A file that fails to open also reads as an empty string, without throwing.
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

void writeFile(const std::string& path, const std::string& text) {
  // Creates missing parent directories, so writeCalendar and writeSource can write into nested
  // paths that do not exist yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Without services, the bus's only service directory is the empty no-services directory, so it can
// start nothing; with them, it searches the standard session directories.
std::string busConfig(const std::string& dir, bool withServices) {
  return sessionBusConfig(
      dir, withServices ? "<standard_session_servicedirs/>" : "<servicedir>" + dir + "/no-services</servicedir>");
}

// One /proc entry: its pid, process group and one-letter state from stat, and its command line.
struct ProcessInfo {
  pid_t pid;
  pid_t group;
  char state;
  std::string command;  // the command line, NULs as spaces
};

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> list;
  DIR* proc = opendir("/proc");
  if (!proc) return list;
  while (dirent* entry = readdir(proc)) {
    // Non-numeric entries such as "self" parse as 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in stat is in parentheses and may itself hold spaces or ')', so the last
    // ')' marks its end; the state follows after one space.
    const auto close = stat.rfind(')');
    // The state and at least one more field must follow. In "7 (sh) S 1 7", ')' is at 5, the state
    // at 7 and the ppid starts at 9.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    ProcessInfo info{pid, 0, stat[close + 2], readFile("/proc/" + std::to_string(pid) + "/cmdline")};
    // After the state: ppid, then the process group.
    int ppid = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 4, "%d %d", &ppid, &group) != 2) continue;
    info.group = group;
    // The arguments in cmdline are separated by NULs.
    for (char& c : info.command) {
      if (c == '\0') c = ' ';
    }
    list.push_back(std::move(info));
  }
  closedir(proc);
  return list;
}

// Gives the file name of the command's first word: "/usr/bin/foo --x" gives "foo". With no '/',
// rfind gives npos, and npos + 1 wraps to 0, keeping the whole word.
std::string baseName(const std::string& command) {
  const std::string first = command.substr(0, command.find(' '));
  return first.substr(first.rfind('/') + 1);
}

}  // namespace

// Lists every process, in any group, whose command line or readable environment contains dir;
// zombies are skipped because they have already exited. An environment that cannot be read counts
// as empty, so only that process's command line is checked.
std::vector<pid_t> processesMentioning(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const auto& info : allProcesses()) {
    if (info.state == 'Z') continue;
    const std::string environment = readFile("/proc/" + std::to_string(info.pid) + "/environ");
    if (info.command.find(dir) != std::string::npos || environment.find(dir) != std::string::npos) {
      pids.push_back(info.pid);
    }
  }
  return pids;
}

EdsTestStore::EdsTestStore() {
  // The bus starts the services detached from it; they become the test's children, to be
  // reaped when stopped, instead of zombies of whatever adopts orphans here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // mkdtemp replaces the X's in place and creates a directory only this user can enter.
  char pattern[] = "/tmp/velmor-eds-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  // One directory per variable that environment() sets; no-services stays empty for busConfig.
  for (const char* sub : {"/home", "/data", "/config", "/cache", "/runtime", "/no-services"}) {
    std::filesystem::create_directories(dir_ + sub);
  }
  std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
}

EdsTestStore::~EdsTestStore() {
  stop();
  // Errors are ignored so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void EdsTestStore::writeCalendar(const std::string& uid, const std::string& ics) {
  // The uid "system-calendar" is kept in a folder named "system"; any other uid names its own
  // folder.
  const std::string folder = uid == "system-calendar" ? "system" : uid;
  writeFile(dir_ + "/data/evolution/calendar/" + folder + "/calendar.ics", ics);
}

void EdsTestStore::writeSource(const std::string& uid, const std::string& keyFile) {
  writeFile(dir_ + "/config/evolution/sources/" + uid + ".source", keyFile);
}

// These variables send the services' files into the tree and make clients connect to this store's
// bus socket.
std::map<std::string, std::string> EdsTestStore::environment() const {
  return {{"HOME", dir_ + "/home"},
          {"XDG_DATA_HOME", dir_ + "/data"},
          {"XDG_CONFIG_HOME", dir_ + "/config"},
          {"XDG_CACHE_HOME", dir_ + "/cache"},
          {"XDG_RUNTIME_DIR", dir_ + "/runtime"},
          {"GSETTINGS_BACKEND", "memory"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/bus"}};
}

void EdsTestStore::start(bool withServices) {
  writeFile(dir_ + "/bus.conf", busConfig(dir_, withServices));
  const std::string daemon = installedProgram("dbus-daemon");
  // --nofork keeps the daemon in the forked process, so its pid is bus_ and it leads the group.
  std::vector<std::string> args{daemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile", "--nosyslog"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The services inherit the bus's environment: the temporary home, and nothing of the
  // user's session.
  std::vector<std::string> envStore;
  // Every inherited variable that environment() sets, or that names a display, is dropped before
  // environment()'s values are appended, so no key appears twice.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool own = false;
    for (const char* prefix : {"HOME=", "XDG_", "DBUS_", "GSETTINGS_", "DISPLAY=", "WAYLAND_DISPLAY="}) {
      own = own || entry.rfind(prefix, 0) == 0;
    }
    if (!own) envStore.push_back(entry);
  }
  for (const auto& [key, value] : environment()) envStore.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string logPath = dir_ + "/bus.log";
  // Both descriptors are close-on-exec, and dup2 onto 0, 1 and 2 clears that flag on the copies,
  // so only the standard streams reach the daemon.
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // with the bus, its services go too
    // A different parent means the parent is already gone, so the death signal would never come.
    if (getppid() != parent) _exit(127);
    // Both sides call setpgid, so the group exists whichever runs first; stop signals it as
    // -group.
    setpgid(0, 0);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execve(daemon.c_str(), argv.data(), envp.data());
    // Only reached when execve fails.
    _exit(127);
  }
  close(log);
  close(null);
  // The throw comes after the closes, so a failed fork leaks no descriptors.
  if (pid < 0) throw std::runtime_error("fork");
  setpgid(pid, pid);
  bus_ = pid;
  // Polls every 5 ms for up to 20 s; on failure the error carries the log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!acceptsConnections(dir_ + "/bus")) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The daemon has been reaped, so stop must not signal its group.
      bus_ = 0;
      throw std::runtime_error("dbus-daemon exited:\n" + readFile(logPath));
    }
    // bus_ stays set here, so the destructor's stop kills the daemon that is still running.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no bus:\n" + readFile(logPath));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns live processes in the bus's group whose command base name is name, or all of them when
// name is empty; the result is empty when no bus runs.
std::vector<pid_t> EdsTestStore::processes(const std::string& name) const {
  std::vector<pid_t> pids;
  if (!bus_) return pids;
  for (const auto& info : allProcesses()) {
    if (info.group != bus_ || info.state == 'Z') continue;
    if (name.empty() || baseName(info.command) == name) pids.push_back(info.pid);
  }
  return pids;
}

void EdsTestStore::stop() {
  if (!bus_) return;
  const pid_t group = bus_;
  // A stopped process does not act on SIGTERM until it is continued.
  kill(-group, SIGCONT);  // a frozen service must be able to die
  kill(-group, SIGTERM);
  // waitpid with -group reaps exited children in the group: the bus itself and, because of the
  // subreaper flag, services that were orphaned to this process.
  const auto reap = [group] {
    // The bus, and the services this process adopted.
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 s after SIGTERM, then up to 5 s after SIGKILL, stopping early once no live
  // member is left.
  while (!processes().empty() && std::chrono::steady_clock::now() < deadline) {
    reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!processes().empty()) {
    kill(-group, SIGKILL);
    const auto killDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processes().empty() && std::chrono::steady_clock::now() < killDeadline) {
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  reap();
  EXPECT_EQ(processes().size(), 0u) << "processes of the store outlived it";
  // Cleared so a later stop, such as the destructor's, returns at once.
  bus_ = 0;
  // Nothing started with this home may outlive the store, whatever its group.
  EXPECT_EQ(processesMentioning(dir_).size(), 0u);
}

}  // namespace velmor::testing
