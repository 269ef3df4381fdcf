// Opens the built plug-in once per test program, as a host does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin_loader.h"

namespace kep_test {

inline const host_loader::PluginApi& plugin() {
  static std::unique_ptr<host_loader::Plugin> loaded = [] {
    std::string error;
    auto p = host_loader::Plugin::open(KEP_PLUGIN_PATH, error);
    if (!p) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return p;
  }();
  return loaded->api();
}

}  // namespace kep_test
