// The plug-in carries its SIMD code in itself: loaded as a host loads it, it
// asks the dynamic linker for no library beyond the C and C++ runtimes and
// the host's own global_data (in particular not for Highway's libhwy).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <set>
#include <string>

namespace {

std::set<std::string> needed_libraries(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  std::set<std::string> needed;
  if (!handle) return needed;
  link_map* map = nullptr;
  EXPECT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  const char* strings = nullptr;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
    if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
  for (const ElfW(Dyn)* d = map->l_ld; strings && d->d_tag != DT_NULL; ++d)
    if (d->d_tag == DT_NEEDED) needed.insert(strings + d->d_un.d_val);
  dlclose(handle);
  return needed;
}

TEST(PluginDependenciesTest, NeedsOnlyTheRuntimesAndTheHostLibrary) {
  std::set<std::string> allowed = {"libglobal_data.so", "libstdc++.so.6", "libm.so.6",
                                   "libgcc_s.so.1", "libc.so.6",
                                   "libpthread.so.0"};  // threads, on a C library before 2.34
#ifdef KEP_SANITIZED
  allowed.insert({"libasan.so.8", "libubsan.so.1"});  // the sanitizers' own runtimes
#endif
  const std::set<std::string> needed = needed_libraries(KEP_PLUGIN_PATH);
  EXPECT_FALSE(needed.empty());
  for (const std::string& lib : needed) EXPECT_TRUE(allowed.count(lib)) << lib;
}

}  // namespace
