#include "input_guard.h"

#include <cpl_conv.h>
#include <cpl_http.h>
#include <cpl_minixml.h>
#include <cpl_vsi_virtual.h>
#include <gdal_priv.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace kep_host {

namespace fs = std::filesystem;

struct InputConfinement::State {
  InputTrust trust;
  std::vector<std::string> roots;  // canonical folders that may be read
  std::string input_folder;
  mutable std::mutex mutex;
  std::string refusal;  // the first refused open

  void refuse(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refusal.empty()) refusal = why;
  }
};

namespace {

InputConfinement::State* g_state = nullptr;  // the live confinement, if any

// The network file systems among GDAL's: the ones that say they are not
// local, and their streaming variants.
std::vector<std::string> network_prefixes() {
  std::vector<std::string> prefixes;
  char** all = VSIFileManager::GetPrefixes();
  for (int i = 0; all && all[i]; ++i) {
    const std::string prefix = all[i];
    VSIFilesystemHandler* handler = VSIFileManager::GetHandler(prefix.c_str());
    if (prefix.find("_streaming") != std::string::npos ||
        (handler && !handler->IsLocal((prefix + "x").c_str())))
      prefixes.push_back(prefix);
  }
  CSLDestroy(all);
  return prefixes;
}

// path made absolute, with every symbolic link of its existing part resolved
// and the rest normalised.
std::string canonical(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return path;
  fs::path existing = absolute, rest;
  while (!existing.empty()) {
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved))
      return (rest.empty() ? fs::path(resolved) : fs::path(resolved) / rest)
          .lexically_normal()
          .string();
    if (existing == existing.root_path()) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  return absolute.string();
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// How a driver's subdataset name holds its file: PREFIX FIELD:...:FILE[:REST],
// the file quoted ("...") or not. Their own "://" (HDF5's) is no URL.
struct SubdatasetSyntax {
  const char* prefix;      // with its colon, matched ignoring case
  int fields_before_file;  // fields between the prefix and the file
  bool file_is_rest;       // the file is all that follows them (it may hold colons)
};
constexpr SubdatasetSyntax kSubdatasetSyntaxes[] = {
    {"HDF5:", 0, false},         {"HDF4_SDS:", 1, false},     {"HDF4_GR:", 1, false},
    {"HDF4_EOS:", 1, false},     {"NETCDF:", 0, false},       {"ZARR:", 0, false},
    {"GPKG:", 0, false},         {"DIMAP:", 0, false},        {"PDS4:", 0, false},
    {"STACIT:", 0, false},       {"STACTA:", 0, false},       {"L1B_ANGLES:", 0, false},
    {"L1B_CLOUDS:", 0, false},   {"L1B_SOLAR_ZENITH_ANGLES:", 0, false},
    {"GTIFF_DIR:", 1, true},     {"NITF_IM:", 1, true},       {"NITF_TOC_ENTRY:", 1, true},
    {"PDF:", 1, true},           {"NTv2:", 1, true},          {"RADARSAT_2_CALIB:", 1, true},
    {"DERIVED_SUBDATASET:", 1, true},
};

// Whether text is a URL scheme's name (http, s3, ...): a letter, then
// letters, digits, '+' or '-'.
bool is_scheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-';
  });
}

// The dataset name inside a subdataset name of a syntax above, or nullopt
// when name has none of them.
std::optional<std::string> subdataset_file(const std::string& name) {
  for (const SubdatasetSyntax& syntax : kSubdatasetSyntaxes) {
    const std::size_t length = std::strlen(syntax.prefix);
    if (!EQUALN(name.c_str(), syntax.prefix, length)) continue;
    std::size_t at = length;
    for (int field = 0; field < syntax.fields_before_file && at != std::string::npos; ++field) {
      at = name.find(':', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return std::nullopt;
    if (syntax.file_is_rest) return name.substr(at);
    if (name.compare(at, 1, "\"") == 0) {
      const std::size_t close = name.find('"', at + 1);
      return name.substr(at + 1, close == std::string::npos ? close : close - at - 1);
    }
    const std::size_t end = name.find(':', at);
    std::string file = name.substr(at, end == std::string::npos ? end : end - at);
    // An unquoted URL keeps its scheme's colon (NETCDF:http://host/x.nc:var),
    // as GDAL reads it; a file of that name is a file.
    struct stat info {};
    if (end != std::string::npos && name.compare(end, 3, "://") == 0 && is_scheme(file) &&
        ::stat(file.c_str(), &info) != 0)
      file = name.substr(at);
    return file;
  }
  return std::nullopt;
}

// name without GDAL's /vsi...//vsi.../ wrappers (/vsizip/, /vsigzip/,
// /vsisubfile/0_100,...).
std::string without_vsi_wrappers(std::string name) {
  while (name.rfind("/vsi", 0) == 0) {
    const std::size_t slash = name.find('/', 1);
    if (slash == std::string::npos) break;
    name = name.substr(slash + 1);
    if (!name.empty() && name[0] == '{') {
      const std::size_t close = name.find('}');
      if (close != std::string::npos) name = name.substr(1, close - 1);
    }
  }
  return name;
}

// Whether name is, or wraps, a URL: the file of a subdataset name is looked
// at as a name of its own; any other name with "://" is taken for a URL.
bool names_url(const std::string& name) {
  const std::string bare = without_vsi_wrappers(name);
  if (const std::optional<std::string> file = subdataset_file(bare)) return names_url(*file);
  return bare.find("://") != std::string::npos;
}

// Why name is refused for naming memory, GDAL's MEM::: syntax: pixels at
// any address in kep-host's own memory.
std::string memory_refusal(const std::string& name) {
  return name + " names kep-host's own memory (GDAL's MEM::: syntax), which no input may read";
}

// The local file system as GDAL sees it, confined to the state's folders.
class ConfinedFiles final : public VSIFilesystemHandler {
 public:
  ConfinedFiles(VSIFilesystemHandler* inner, InputConfinement::State* state)
      : inner_(inner), state_(state) {}

  using VSIFilesystemHandler::Open;
  VSIVirtualHandle* Open(const char* name, const char* access, bool set_error,
                         CSLConstList options) override {
    const bool writes = std::strpbrk(access, "wa+") != nullptr;
    std::string why;
    const std::string real = canonical(name);
    if (names_memory_dataset(name)) {
      why = memory_refusal(name);
    } else if (writes) {
      why = "kep-host does not write while it reads an input (" + std::string(name) + ")";
    } else if (!state_->trust.network && names_url(name)) {
      why = std::string(name) + " is on the network";
    } else if (!reachable(real) && !fs::exists(fs::symlink_status(real))) {
      // Refused all the same, but named for what it is (a subdataset name
      // whose file is missing gives no folder to compare with).
      why = std::string(name) + ": no such file";
    } else if (!reachable(real)) {
      // A link is named by where it leads: its own name lies in the folder.
      std::error_code ec;
      const bool link = fs::absolute(name, ec).lexically_normal().string() != real;
      why = std::string(name) + (link ? " leads to " + real + "," : " is") +
            " outside the input's folder " + state_->input_folder + " (--trust-input reads it)";
    } else if (!state_->trust.outside_folder) {
      // FIFOs and devices only when trusted, as for the input itself.
      struct stat info {};
      if (::stat(real.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        why = std::string(name) + " is not a regular file";
    }
    if (!why.empty()) {
      state_->refuse(why);
      errno = EACCES;
      return nullptr;
    }
    return inner_->Open(name, access, set_error, options);
  }
  int Stat(const char* name, VSIStatBufL* info, int flags) override {
    if (!reachable(canonical(name))) {
      errno = ENOENT;
      return -1;
    }
    return inner_->Stat(name, info, flags);
  }
  char** ReadDirEx(const char* name, int max_files) override {
    return reachable(canonical(name)) ? inner_->ReadDirEx(name, max_files) : nullptr;
  }
  char** SiblingFiles(const char* name) override {
    return reachable(canonical(name)) ? inner_->SiblingFiles(name) : nullptr;
  }
  VSIDIR* OpenDir(const char* name, int depth, const char* const* options) override {
    return reachable(canonical(name)) ? inner_->OpenDir(name, depth, options) : nullptr;
  }
  int Unlink(const char*) override { return refuse_change(); }
  int Rename(const char*, const char*) override { return refuse_change(); }
  int Mkdir(const char*, long) override { return refuse_change(); }
  int Rmdir(const char*) override { return refuse_change(); }
  int IsCaseSensitive(const char* name) override { return inner_->IsCaseSensitive(name); }
  int HasOptimizedReadMultiRange(const char* name) override {
    return inner_->HasOptimizedReadMultiRange(name);
  }
  bool SupportsSequentialWrite(const char*, bool) override { return false; }
  bool SupportsRandomWrite(const char*, bool) override { return false; }

 private:
  bool reachable(const std::string& real) const {
    if (state_->trust.outside_folder) return true;
    return std::any_of(state_->roots.begin(), state_->roots.end(),
                       [&](const std::string& root) { return within(real, root); });
  }
  static int refuse_change() {
    errno = EACCES;
    return -1;
  }
  VSIFilesystemHandler* inner_;
  InputConfinement::State* state_;
};

// A network file system that is off.
class NoNetwork final : public VSIFilesystemHandler {
 public:
  using VSIFilesystemHandler::Open;
  VSIVirtualHandle* Open(const char* name, const char*, bool, CSLConstList) override {
    if (g_state) g_state->refuse(std::string(name) + " is on the network");
    errno = EACCES;
    return nullptr;
  }
  int Stat(const char*, VSIStatBufL*, int) override {
    errno = EACCES;
    return -1;
  }
  bool IsLocal(const char*) override { return false; }
};

CPLHTTPResult* refuse_http(const char* url, CSLConstList, GDALProgressFunc, void*,
                           CPLHTTPFetchWriteFunc, void*, void*) {
  if (g_state) g_state->refuse(std::string(url) + " is on the network");
  auto* result = static_cast<CPLHTTPResult*>(CPLCalloc(1, sizeof(CPLHTTPResult)));
  result->nStatus = 1;
  result->pszErrBuf = CPLStrdup("network access is off");
  return result;
}

bool is_inline_vrt(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string::npos && text.compare(start, 11, "<VRTDataset") == 0;
}

// The text of a VRT: the name itself when it is inline XML, else the file's
// content when it is a VRT (at most 64 MiB are read).
std::optional<std::string> vrt_text(const std::string& name) {
  if (is_inline_vrt(name)) return name;
  // Only a file that starts as a VRT is read whole; whatever fails here is
  // GDAL's to report when it opens the file. A FIFO or device (trusted) is
  // left unread: its data would be gone.
  VSIStatBufL info;
  if (VSIStatL(name.c_str(), &info) == 0 && !VSI_ISREG(info.st_mode)) return std::nullopt;
  char start[64] = {};
  VSILFILE* file = VSIFOpenL(name.c_str(), "rb");
  if (!file) return std::nullopt;
  const std::size_t got = VSIFReadL(start, 1, sizeof start - 1, file);
  VSIFCloseL(file);
  if (!is_inline_vrt(std::string(start, got))) return std::nullopt;
  GByte* bytes = nullptr;
  vsi_l_offset size = 0;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool read = VSIIngestFile(nullptr, name.c_str(), &bytes, &size, 64 << 20);
  CPLPopErrorHandler();
  if (!read) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  VSIFree(bytes);
  if (!is_inline_vrt(text)) return std::nullopt;
  return text;
}

struct VrtWalk {
  bool allow_raw;
  bool allow_network;
  std::vector<std::string> chain;  // canonical names of the VRTs being walked
  std::vector<std::string> shown;  // their names as written
  std::string problem;
};

void walk_vrt(VrtWalk& walk, const std::string& name, const std::string& shown);

void walk_nodes(VrtWalk& walk, const CPLXMLNode* node, const std::string& base_dir,
                const std::string& shown) {
  for (; node && walk.problem.empty(); node = node->psNext) {
    if (node->eType != CXT_Element) continue;
    const std::string element = node->pszValue;
    if (element == "VRTRasterBand" && !walk.allow_raw &&
        EQUAL(CPLGetXMLValue(node, "subClass", ""), "VRTRawRasterBand")) {
      walk.problem = shown +
                     " has a raw band (VRTRawRasterBand), which reads any file as pixels; "
                     "--allow-vrt-raw or --trust-input allows it";
      return;
    }
    if (element == "SourceFilename") {
      std::string source = CPLGetXMLValue(node, nullptr, "");
      if (!source.empty() && CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0")) &&
          !base_dir.empty())
        source = CPLProjectRelativeFilename(base_dir.c_str(), source.c_str());
      // A driver's own client (netCDF's for a URL) would reach past GDAL's
      // file systems, where nothing else stops it.
      if (!walk.allow_network && names_network(source)) {
        walk.problem = source + " is on the network";
        return;
      }
      walk_vrt(walk, source, source);
      continue;
    }
    walk_nodes(walk, node->psChild, base_dir, shown);
  }
}

void walk_vrt(VrtWalk& walk, const std::string& name, const std::string& shown) {
  const std::optional<std::string> text = vrt_text(name);
  if (!text) return;
  const bool inline_xml = is_inline_vrt(name);
  const std::string identity = inline_xml ? name : canonical(name);
  const auto found = std::find(walk.chain.begin(), walk.chain.end(), identity);
  if (found != walk.chain.end()) {
    const std::size_t at = static_cast<std::size_t>(found - walk.chain.begin());
    walk.problem = walk.shown[at] + " refers to itself";
    for (std::size_t k = at + 1; k < walk.shown.size(); ++k)
      walk.problem += (k == at + 1 ? " through " : " and ") + walk.shown[k];
    return;
  }
  if (walk.chain.size() >= 64) {
    walk.problem = shown + " nests VRTs more than 64 deep";
    return;
  }
  CPLXMLNode* root = CPLParseXMLString(text->c_str());
  if (!root) return;  // GDAL says what is wrong with it
  walk.chain.push_back(identity);
  walk.shown.push_back(shown);
  walk_nodes(walk, root, inline_xml ? std::string() : std::string(CPLGetDirname(name.c_str())),
             shown);
  walk.chain.pop_back();
  walk.shown.pop_back();
  CPLDestroyXMLNode(root);
}

GDALDataset* (*g_vrt_open)(GDALOpenInfo*) = nullptr;

// The VRT driver's open, preceded by the walk over the VRT and the VRTs it
// uses.
GDALDataset* checked_vrt_open(GDALOpenInfo* info) {
  const bool vrt_header =
      info->pabyHeader &&
      is_inline_vrt(std::string(reinterpret_cast<const char*>(info->pabyHeader),
                                static_cast<std::size_t>(info->nHeaderBytes)));
  if (g_state && info->pszFilename && (vrt_header || is_inline_vrt(info->pszFilename))) {
    VrtWalk walk{g_state->trust.vrt_raw, g_state->trust.network, {}, {}, {}};
    const std::string name = info->pszFilename;
    walk_vrt(walk, name, is_inline_vrt(name) ? std::string("an inline VRT") : name);
    if (!walk.problem.empty()) {
      g_state->refuse(walk.problem);
      CPLError(CE_Failure, CPLE_AppDefined, "%s", walk.problem.c_str());
      return nullptr;
    }
  }
  return g_vrt_open(info);
}

GDALDataset* (*g_mem_open)(GDALOpenInfo*) = nullptr;

// The MEM driver's open, refusing GDAL's MEM::: syntax whichever way a name
// reaches it (an input, a VRT's source, a subdataset name): its pixels
// would be read from any address.
GDALDataset* checked_mem_open(GDALOpenInfo* info) {
  if (info->pszFilename && names_memory_dataset(info->pszFilename)) {
    const std::string why = memory_refusal(info->pszFilename);
    if (g_state) g_state->refuse(why);
    CPLError(CE_Failure, CPLE_AppDefined, "%s", why.c_str());
    return nullptr;
  }
  return g_mem_open(info);
}

// The drivers' opens that stand in for GDAL's while a confinement lives.
struct OpenHook {
  const char* driver;
  GDALDataset* (*hook)(GDALOpenInfo*);
  GDALDataset* (**saved)(GDALOpenInfo*);  // GDAL's own, while the hook stands in
};
const OpenHook kOpenHooks[] = {{"VRT", &checked_vrt_open, &g_vrt_open},
                               {"MEM", &checked_mem_open, &g_mem_open}};

// GDAL's support files (gdalvrt.xsd, the CSV tables): readable always.
std::string gdal_data_folder() {
  const char* found = CPLFindFile("gdal", "gdalvrt.xsd");
  return found ? canonical(CPLGetDirname(found)) : std::string();
}

}  // namespace

std::string base_file(const std::string& input) {
  const std::string name = without_vsi_wrappers(input);
  struct stat info {};
  // The longest leading part that is an existing file (an archive's path).
  for (std::size_t end = name.size(); end != std::string::npos && end > 0;
       end = name.rfind('/', end - 1)) {
    const std::string part = name.substr(0, end);
    if (::stat(part.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return part;
    if (end == 0) break;
  }
  // DRIVER:"file":rest or DRIVER:file:rest.
  for (std::size_t colon = name.find(':'); colon != std::string::npos;
       colon = name.find(':', colon + 1)) {
    std::string part = name.substr(colon + 1);
    const bool quoted = !part.empty() && part[0] == '"';
    part = quoted ? part.substr(1, part.find('"', 1) - 1) : part.substr(0, part.find(':'));
    // A directory too: some datasets are one (ZARR:"store.zarr":/array).
    if (::stat(part.c_str(), &info) == 0) return part;
  }
  return name;
}

bool names_memory_dataset(const std::string& name) {
  return CPLString(name).ifind("MEM:::") != std::string::npos;
}

bool names_network(const std::string& input) {
  if (names_url(input)) return true;
  for (const std::string& prefix : network_prefixes())
    if (input.find(prefix) != std::string::npos) return true;
  return false;
}

namespace {

struct Installed {
  VSIFilesystemHandler* local = nullptr;  // GDAL's own, while ours stands in
  ConfinedFiles* confined = nullptr;
  std::vector<std::pair<std::string, VSIFilesystemHandler*>> network;  // GDAL's own
  std::vector<NoNetwork*> refusers;
  // GDAL's configuration options as they were: (name, value if set).
  std::vector<std::pair<std::string, std::optional<std::string>>> options;

  // Sets a configuration option until the confinement ends.
  void set_option(const char* name, const char* value) {
    const char* old = CPLGetConfigOption(name, nullptr);
    options.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    CPLSetConfigOption(name, value);
  }
};
Installed g_installed;

}  // namespace

InputConfinement::InputConfinement(const std::string& input, const InputTrust& trust)
    : state_(std::make_unique<State>()) {
  if (g_state) throw std::logic_error("two input confinements at once");
  state_->trust = trust;
  // The folder by POSIX rules: GDAL's CPLGetDirname also splits at a backslash,
  // which is an ordinary character of a name here.
  const fs::path folder = fs::path(base_file(input)).parent_path();
  state_->input_folder = canonical(folder.empty() ? "." : folder.string());
  state_->roots.push_back(state_->input_folder);
  const std::string data = gdal_data_folder();
  if (!data.empty()) state_->roots.push_back(data);
  g_state = state_.get();

  Installed& installed = g_installed;
  installed.local = VSIFileManager::GetHandler("");
  installed.confined = new ConfinedFiles(installed.local, state_.get());
  VSIFileManager::InstallHandler("", installed.confined);
  if (!trust.network) {
    for (const std::string& prefix : network_prefixes()) {
      auto* refuser = new NoNetwork;
      installed.network.emplace_back(prefix, VSIFileManager::GetHandler(prefix.c_str()));
      installed.refusers.push_back(refuser);
      VSIFileManager::InstallHandler(prefix, refuser);
    }
    CPLHTTPSetFetchCallback(&refuse_http, nullptr);
  }
  for (const OpenHook& hook : kOpenHooks) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(hook.driver);
    if (driver && driver->pfnOpen && driver->pfnOpen != hook.hook) {
      *hook.saved = driver->pfnOpen;
      driver->pfnOpen = hook.hook;
    }
  }
  // A VRT's derived bands may run Python code given in the file.
  if (!trust.outside_folder) installed.set_option("GDAL_VRT_ENABLE_PYTHON", "NO");
  // GDAL's own switch for the MEM::: syntax, where it has one (3.10 on);
  // the MEM hook above refuses it whatever the version.
  installed.set_option("GDAL_MEM_ENABLE_OPEN", "NO");
}

InputConfinement::~InputConfinement() {
  Installed& installed = g_installed;
  for (auto option = installed.options.rbegin(); option != installed.options.rend(); ++option)
    CPLSetConfigOption(option->first.c_str(), option->second ? option->second->c_str() : nullptr);
  for (const OpenHook& hook : kOpenHooks) {
    if (!*hook.saved) continue;
    if (GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(hook.driver))
      driver->pfnOpen = *hook.saved;
    *hook.saved = nullptr;
  }
  if (!state_->trust.network) CPLHTTPSetFetchCallback(nullptr, nullptr);
  for (const auto& [prefix, handler] : installed.network)
    VSIFileManager::InstallHandler(prefix, handler);
  VSIFileManager::InstallHandler("", installed.local);
  for (NoNetwork* refuser : installed.refusers) delete refuser;
  delete installed.confined;
  installed = Installed{};
  g_state = nullptr;
}

std::string InputConfinement::refusal() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->refusal;
}

}  // namespace kep_host
