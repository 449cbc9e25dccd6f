/*
 * Loads the echo canceller's shared module once per process and wraps each canceller it makes in
 * an EchoCanceller. The first call to module() runs load(), which tries the directories from
 * echoModuleDirectories in order, skips those without the file, and keeps the first module that
 * opens and whose entry point returns a table of the expected version. If none qualifies, it keeps
 * the last failure's reason, or says the module is not installed. makeEchoCanceller calls the
 * table's create for each rate; ModuleCanceller forwards frames to its process and calls destroy
 * when it is destroyed.
 */
#include "echo/echo_canceller.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "echo/echo_module.h"

namespace velmor {
namespace {

struct LoadedModule {
  const velmor_echo_functions* functions = nullptr;
  std::string path;
  std::string error;
};

// Empty when the link cannot be read or holds no slash; then only the build directory, if one is
// set, is searched.
std::string executableDirectory() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string executable(path, static_cast<std::size_t>(length));
  const auto slash = executable.rfind('/');
  return slash == std::string::npos ? std::string() : executable.substr(0, slash);
}

LoadedModule load() {
  LoadedModule loaded;
  std::string reasons;
  for (const std::string& directory : echoModuleDirectories()) {
    const std::string path = directory + "/" + VELMOR_ECHO_MODULE_FILE;
    if (access(path.c_str(), F_OK) != 0) continue;
    // Opened for good: a canceller's code must outlive every canceller.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      reasons = why ? why : "the module could not be opened";
      continue;
    }
    auto entry = reinterpret_cast<velmor_echo_module_entry>(dlsym(handle, VELMOR_ECHO_MODULE_ENTRY));
    const velmor_echo_functions* functions = entry ? entry() : nullptr;
    if (!functions || functions->version != VELMOR_ECHO_MODULE_VERSION) {
      reasons = path + " is not a module of this version";
      continue;
    }
    loaded.functions = functions;
    loaded.path = path;
    return loaded;
  }
  // reasons holds only the last failure and stays empty only when no directory had the file.
  loaded.error = reasons.empty() ? std::string("its module ") + VELMOR_ECHO_MODULE_FILE + " is not installed" : reasons;
  return loaded;
}

const LoadedModule& module() {
  static std::once_flag once;
  static LoadedModule loaded;
  // call_once makes concurrent first callers wait for a single load, and a failed load is kept
  // too, so loading is never retried.
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

class ModuleCanceller final : public EchoCanceller {
 public:
  ModuleCanceller(const velmor_echo_functions& functions, void* state) : functions_(functions), state_(state) {}
  ~ModuleCanceller() override { functions_.destroy(state_); }
  ModuleCanceller(const ModuleCanceller&) = delete;
  ModuleCanceller& operator=(const ModuleCanceller&) = delete;

  bool process(std::span<const float> far, std::span<float> near) override {
    if (far.size() != near.size()) return false;
    return functions_.process(state_, far.data(), near.data(), near.size()) == 0;
  }

 private:
  // Refers into the module's table, which stays valid because the handle is never closed.
  const velmor_echo_functions& functions_;
  void* const state_;
};

}  // namespace

bool echoCancellerTakesRate(double rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

std::vector<std::string> echoModuleDirectories() {
  std::vector<std::string> directories;
  if (const std::string here = executableDirectory(); !here.empty()) {
    directories.push_back(here + "/../lib/velmor-audio");
  }
#ifdef VELMOR_ECHO_MODULE_BUILD_DIR
  directories.push_back(VELMOR_ECHO_MODULE_BUILD_DIR);
#endif
  return directories;
}

std::string openedEchoModule() { return module().path; }

std::variant<std::unique_ptr<EchoCanceller>, std::string> makeEchoCanceller(int rate) {
  const LoadedModule& loaded = module();
  if (!loaded.functions) return loaded.error;
  // The default text, which stays when create fails without writing a reason.
  char error[256] = "the echo canceller could not be made";
  void* state = loaded.functions->create(rate, error, sizeof error);
  if (!state) return std::string(error);
  return std::unique_ptr<EchoCanceller>(std::make_unique<ModuleCanceller>(*loaded.functions, state));
}

}  // namespace velmor
