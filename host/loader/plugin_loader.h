// Opens a plug-in with dlopen, as a host does, and resolves its entry points.
#pragma once

#include <memory>
#include <string>

#include "global_data.h"

namespace host_loader {

struct PluginApi {
  guint32 (*ambito)(void);
  guint32 (*num_param)(void);
  guint32 (*parametros)(guint8);
  guint32 (*tamano_total_param)(void);
  guint8 (*parametro_data)(guint8, guchar*);
  gboolean (*plugin_name)(gchar*);
  gboolean (*plugin_author)(gchar*);
  gboolean (*plugin_version)(gchar*);
  gboolean (*plugin_description)(gchar*);
  guint32 (*run)(image_struct*, image_struct*, image_struct*, guint32**, guint32**, guchar*);
  void (*computeRCMG)(gdouble*, guint8*, guint32, guint32, guint32);
  char** mensaje;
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
