/*
 * Loads a shared library and fills a table of its entry points, refusing the library unless every
 * listed symbol resolves. Plugin::open checks the path, loads the file and looks up the symbols;
 * the object it returns owns the library handle. Pointers taken from api() therefore hold only
 * while that object lives.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace host_loader {
namespace {

template <typename F>
bool resolve(void* handle, const char* symbol, F& slot, std::string& missing) {
  // Clears any earlier error, so that the check after dlsym reports on this lookup alone.
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address || dlerror()) {
    if (!missing.empty()) missing += ", ";
    missing += symbol;
    return false;
  }
  slot = reinterpret_cast<F>(address);
  return true;
}

// The last byte is reset after the call, so the text ends within the 4096 bytes even if fn fills
// them all.
std::string descriptor_text(gboolean (*fn)(gchar*)) {
  std::vector<char> buffer(4096, '\0');
  fn(buffer.data());
  buffer.back() = '\0';
  return buffer.data();
}

}  // namespace

std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = "cannot open plug-in " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "cannot open plug-in " + path + ": not a regular file";
    return nullptr;
  }
  // RTLD_LOCAL keeps each plug-in's symbols to itself; the host services
  // are found in the host executable.
  // A name without a slash would make dlopen search the library path
  // instead of opening the file that was just checked.
  const std::string dl_path = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW binds function references at load, so an unresolved one fails here and not at its
  // first call.
  void* handle = dlopen(dl_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    error = "cannot load plug-in " + path + ": " + (reason ? reason : "unknown error");
    return nullptr;
  }
  // From here plugin owns the handle, so the early return for missing symbols also closes the
  // library.
  std::unique_ptr<Plugin> plugin(new Plugin(handle, path));
  PluginApi& api = plugin->api_;
  std::string missing;
// A failed lookup does not stop the rest, so one error lists every absent symbol.
#define KEP_RESOLVE(type, name, parameters) resolve(handle, #name, api.name, missing);
#define KEP_RESOLVE_DATA(type, name) resolve(handle, #name, api.name, missing);
  KEP_PLUGIN_SYMBOLS(KEP_RESOLVE, KEP_RESOLVE_DATA)
#undef KEP_RESOLVE
#undef KEP_RESOLVE_DATA
  if (!missing.empty()) {
    error = path + " is not a KEP plug-in: it lacks " + missing;
    return nullptr;
  }
  return plugin;
}

Plugin::~Plugin() {
  if (handle_) dlclose(handle_);
}

std::string Plugin::name() const { return descriptor_text(api_.plugin_name); }
std::string Plugin::author() const { return descriptor_text(api_.plugin_author); }
std::string Plugin::version() const { return descriptor_text(api_.plugin_version); }
std::string Plugin::description() const { return descriptor_text(api_.plugin_description); }

}  // namespace host_loader
