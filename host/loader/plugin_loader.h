// Opens a plug-in with dlopen, as a host does, and resolves its entry points.
#pragma once

#include <memory>
#include <string>

#include "kep_plugin.h"

namespace host_loader {

// The plug-in's entry points (kep_plugin.h), each resolved by its name: a
// pointer per function, and the address of each data symbol.
struct PluginApi {
#define KEP_API_FUNCTION(type, name, parameters) type(*name) parameters;
#define KEP_API_DATA(type, name) type* name;
  KEP_PLUGIN_SYMBOLS(KEP_API_FUNCTION, KEP_API_DATA)
#undef KEP_API_FUNCTION
#undef KEP_API_DATA
};

class Plugin {
 public:
  // Opens the library at path and resolves every entry point. Returns null
  // and sets error to a sentence naming the file and what is missing.
  static std::unique_ptr<Plugin> open(const std::string& path, std::string& error);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const PluginApi& api() const { return api_; }
  const std::string& path() const { return path_; }

  // Descriptor texts, each asked for on an empty string.
  std::string name() const;
  std::string author() const;
  std::string version() const;
  std::string description() const;

 private:
  Plugin(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
  PluginApi api_{};
};

}  // namespace host_loader
