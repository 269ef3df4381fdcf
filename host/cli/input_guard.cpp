/*
 * Limits what GDAL can open while one input is read. Constructing an InputConfinement works out
 * the permitted folders, then replaces GDAL's local file handler and the VRT driver's open
 * function, and, unless the network is allowed, its network handlers and HTTP fetch. The
 * replacements check each request, pass on what is permitted and record the first refusal in the
 * shared State, where refusal() finds it. The destructor puts the originals back. These hooks
 * belong to the whole process, so only one confinement can live at a time.
 */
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
  // Compared with other paths as plain text, so both sides must have gone through canonical().
  std::vector<std::string> roots;  // canonical folders that may be read
  std::string input_folder;
  // Guards refusal, because GDAL may open files from several threads.
  mutable std::mutex mutex;
  std::string refusal;  // the first refused open

  void refuse(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refusal.empty()) refusal = why;
  }
};

namespace {

// The HTTP and VRT hooks are plain functions with a fixed signature and reach the state only
// through this pointer.
InputConfinement::State* g_state = nullptr;  // the live confinement, if any

// The network file systems among GDAL's: the ones that say they are not
// local, and their streaming variants.
std::vector<std::string> network_prefixes() {
  std::vector<std::string> prefixes;
  char** all = VSIFileManager::GetPrefixes();
  for (int i = 0; all && all[i]; ++i) {
    const std::string prefix = all[i];
    VSIFilesystemHandler* handler = VSIFileManager::GetHandler(prefix.c_str());
    // IsLocal is asked about a made-up name below the prefix, since the handler expects a path and
    // not the bare prefix.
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
  // realpath fails on a missing file, so ever shorter leading parts are tried while the missing
  // names gather in rest. If /data/link leads to /srv and has no entry new, /data/link/new/x.tif
  // stops at /data/link with rest new/x.tif and gives /srv/new/x.tif.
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
    // The root is its own parent, so without this stop the loop would not end.
    if (existing == existing.root_path()) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  return absolute.string();
}

bool within(const std::string& path, const std::string& root) {
  // The general test below needs a slash right after the root, which /data does not have after
  // "/".
  if (root == "/") return true;
  // The slash test makes this a comparison of whole names: for the root /data/in, /data/in/a.tif
  // is within, but /data/input/a.tif is not, as a p follows the common part.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The local file system as GDAL sees it, confined to the state's folders.
class ConfinedFiles final : public VSIFilesystemHandler {
 public:
  // Both pointers are borrowed: inner is the handler this one replaces, and it does the actual
  // work for permitted names.
  ConfinedFiles(VSIFilesystemHandler* inner, InputConfinement::State* state)
      : inner_(inner), state_(state) {}

  using VSIFilesystemHandler::Open;
  VSIVirtualHandle* Open(const char* name, const char* access, bool set_error,
                         CSLConstList options) override {
    // Finds every mode that can change a file: "rb" is a read, while "r+b", "wb" and "ab" are
    // writes.
    const bool writes = std::strpbrk(access, "wa+") != nullptr;
    std::string why;
    const std::string real = canonical(name);
    if (writes) {
      // The first test that matches gives the reason. Writing is refused even with full trust.
      why = "kep-host does not write while it reads an input (" + std::string(name) + ")";
    } else if (!state_->trust.network && std::strstr(name, "://")) {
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
    } else {
      struct stat info {};
      // Applies with outside_folder too. Opening a named pipe, for one, could block until somebody
      // writes to it.
      if (::stat(real.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        why = std::string(name) + " is not a regular file";
    }
    if (!why.empty()) {
      // The refusal is recorded besides failing the open, because a null handle alone would not
      // tell the user why.
      state_->refuse(why);
      errno = EACCES;
      return nullptr;
    }
    return inner_->Open(name, access, set_error, options);
  }
  // A name outside the folders looks as if it did not exist, and no refusal is recorded: a mere
  // probe for a side file must not become the reported reason.
  int Stat(const char* name, VSIStatBufL* info, int flags) override {
    if (!reachable(canonical(name))) {
      errno = ENOENT;
      return -1;
    }
    return inner_->Stat(name, info, flags);
  }
  char** ReadDirEx(const char* name, int max_files) override {
    // Null is what a handler returns for no listing, so names outside the folders are not shown.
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
    // real must come from canonical(), like the roots. With outside_folder set, no folder is
    // compared.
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
    // Handlers of this type hold no state of their own, so the reason goes through g_state.
    if (g_state) g_state->refuse(std::string(name) + " is on the network");
    errno = EACCES;
    return nullptr;
  }
  int Stat(const char*, VSIStatBufL*, int) override {
    errno = EACCES;
    return -1;
  }
  // Keeps the prefix recognisable as a network one: network_prefixes() would otherwise miss it
  // while this handler stands in.
  bool IsLocal(const char*) override { return false; }
};

CPLHTTPResult* refuse_http(const char* url, CSLConstList, GDALProgressFunc, void*,
                           CPLHTTPFetchWriteFunc, void*, void*) {
  if (g_state) g_state->refuse(std::string(url) + " is on the network");
  // The caller owns the result and frees it as GDAL memory, so it is allocated with CPL functions.
  // The zero fill leaves it with no data; the status and the error text mark the failure.
  auto* result = static_cast<CPLHTTPResult*>(CPLCalloc(1, sizeof(CPLHTTPResult)));
  result->nStatus = 1;
  result->pszErrBuf = CPLStrdup("network access is off");
  return result;
}

bool is_inline_vrt(const std::string& text) {
  // Accepts leading white space. 11 is the length of "<VRTDataset"; the test serves for names and
  // for the first bytes of files alike.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string::npos && text.compare(start, 11, "<VRTDataset") == 0;
}

// The text of a VRT: the name itself when it is inline XML, else the file's
// content when it is a VRT (at most 64 MiB are read).
std::optional<std::string> vrt_text(const std::string& name) {
  if (is_inline_vrt(name)) return name;
  // Only a file that starts as a VRT is read whole; whatever fails here is
  // GDAL's to report when it opens the file.
  char start[64] = {};
  VSILFILE* file = VSIFOpenL(name.c_str(), "rb");
  if (!file) return std::nullopt;
  // One byte less than the buffer is requested, so at most 63 bytes are examined.
  const std::size_t got = VSIFReadL(start, 1, sizeof start - 1, file);
  VSIFCloseL(file);
  if (!is_inline_vrt(std::string(start, got))) return std::nullopt;
  GByte* bytes = nullptr;
  vsi_l_offset size = 0;
  // Keeps errors of this trial read away from the collector; the real open reports its own.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool read = VSIIngestFile(nullptr, name.c_str(), &bytes, &size, 64 << 20);
  CPLPopErrorHandler();
  if (!read) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  VSIFree(bytes);
  // The file is read a second time, so its beginning is tested again.
  if (!is_inline_vrt(text)) return std::nullopt;
  return text;
}

struct VrtWalk {
  // chain and shown grow and shrink together and hold only the path from the first VRT to the
  // current one. Two VRTs that share a source are therefore no loop. A non-empty problem ends the
  // walk.
  bool allow_raw;
  std::vector<std::string> chain;  // canonical names of the VRTs being walked
  std::vector<std::string> shown;  // their names as written
  std::string problem;
};

void walk_vrt(VrtWalk& walk, const std::string& name, const std::string& shown);

void walk_nodes(VrtWalk& walk, const CPLXMLNode* node, const std::string& base_dir,
                const std::string& shown) {
  // Siblings are handled by the loop and children by recursion; the loop condition stops every
  // level once a problem is found.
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
      // A relative source counts from the VRT's folder: b.vrt in /data/a.vrt becomes /data/b.vrt.
      // Inline XML has no folder, so its names stay as written.
      if (!source.empty() && CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0")) &&
          !base_dir.empty())
        source = CPLProjectRelativeFilename(base_dir.c_str(), source.c_str());
      // Returns at once for a source that is not a VRT, such as an ordinary image.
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
  // The canonical name makes a link or another spelling of the same file count as the same VRT;
  // inline XML has only its text to go by.
  const std::string identity = inline_xml ? name : canonical(name);
  const auto found = std::find(walk.chain.begin(), walk.chain.end(), identity);
  if (found != walk.chain.end()) {
    // When a.vrt uses b.vrt and that uses a.vrt again, chain holds both and at is 0: the message
    // reads "a.vrt refers to itself through b.vrt".
    const std::size_t at = static_cast<std::size_t>(found - walk.chain.begin());
    walk.problem = walk.shown[at] + " refers to itself";
    for (std::size_t k = at + 1; k < walk.shown.size(); ++k)
      walk.problem += (k == at + 1 ? " through " : " and ") + walk.shown[k];
    return;
  }
  // Bounds the recursion for a long chain of different VRTs, which the loop test does not catch.
  if (walk.chain.size() >= 64) {
    walk.problem = shown + " nests VRTs more than 64 deep";
    return;
  }
  CPLXMLNode* root = CPLParseXMLString(text->c_str());
  if (!root) return;  // GDAL says what is wrong with it
  // Pushed before the descent and popped after it, so that deeper levels see this VRT as one of
  // their ancestors.
  walk.chain.push_back(identity);
  walk.shown.push_back(shown);
  walk_nodes(walk, root, inline_xml ? std::string() : std::string(CPLGetDirname(name.c_str())),
             shown);
  walk.chain.pop_back();
  walk.shown.pop_back();
  CPLDestroyXMLNode(root);
}

// The driver's own open function; non-null exactly while checked_vrt_open stands in for it, which
// the destructor relies on.
GDALDataset* (*g_vrt_open)(GDALOpenInfo*) = nullptr;

// The VRT driver's open, preceded by the walk over the VRT and the VRTs it
// uses.
GDALDataset* checked_vrt_open(GDALOpenInfo* info) {
  // The header can be null and is read by its byte count, not by a terminator.
  const bool vrt_header =
      info->pabyHeader &&
      is_inline_vrt(std::string(reinterpret_cast<const char*>(info->pabyHeader),
                                static_cast<std::size_t>(info->nHeaderBytes)));
  if (g_state && info->pszFilename && (vrt_header || is_inline_vrt(info->pszFilename))) {
    VrtWalk walk{g_state->trust.vrt_raw, {}, {}, {}};
    const std::string name = info->pszFilename;
    walk_vrt(walk, name, is_inline_vrt(name) ? std::string("an inline VRT") : name);
    if (!walk.problem.empty()) {
      g_state->refuse(walk.problem);
      // Reported to GDAL as well, so that the failed open carries this text as its error.
      CPLError(CE_Failure, CPLE_AppDefined, "%s", walk.problem.c_str());
      return nullptr;
    }
  }
  return g_vrt_open(info);
}

// The file an input name stands for: the archive of /vsizip/a.zip/x.tif,
// the file of NETCDF:"f.nc":var, else the name itself.
std::string base_file(const std::string& input) {
  // For /vsizip/a.zip/x.tif the prefix goes first, leaving a.zip/x.tif. No such file exists on
  // disk, so the part before the last slash is tried, and a.zip is the answer.
  std::string name = input;
  while (name.rfind("/vsi", 0) == 0) {
    const std::size_t slash = name.find('/', 1);
    if (slash == std::string::npos) break;
    name = name.substr(slash + 1);
    if (!name.empty() && name[0] == '{') {
      const std::size_t close = name.find('}');
      // Braces mark the archive's name explicitly: {/data/a.zip}/x.tif gives /data/a.zip.
      if (close != std::string::npos) name = name.substr(1, close - 1);
    }
  }
  struct stat info {};
  // The longest leading part that is an existing file (an archive's path).
  for (std::size_t end = name.size(); end != std::string::npos && end > 0;
       end = name.rfind('/', end - 1)) {
    const std::string part = name.substr(0, end);
    // A directory does not count here, or a missing file would be answered with its folder.
    if (::stat(part.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return part;
    if (end == 0) break;
  }
  // DRIVER:"file":rest or DRIVER:file:rest.
  for (std::size_t colon = name.find(':'); colon != std::string::npos;
       colon = name.find(':', colon + 1)) {
    // NETCDF:"f.nc":var leaves "f.nc":var after the first colon, and the text between the quotes
    // is f.nc. Without quotes the part ends at the next colon.
    std::string part = name.substr(colon + 1);
    const bool quoted = !part.empty() && part[0] == '"';
    part = quoted ? part.substr(1, part.find('"', 1) - 1) : part.substr(0, part.find(':'));
    // A directory too: some datasets are one (ZARR:"store.zarr":/array).
    if (::stat(part.c_str(), &info) == 0) return part;
  }
  return name;
}

// GDAL's support files (gdalvrt.xsd, the CSV tables): readable always.
std::string gdal_data_folder() {
  const char* found = CPLFindFile("gdal", "gdalvrt.xsd");
  // An empty result means GDAL's folder was not found; the constructor then adds no root for it.
  return found ? canonical(CPLGetDirname(found)) : std::string();
}

}  // namespace

bool names_network(const std::string& input) {
  if (input.find("://") != std::string::npos) return true;
  // The prefix is searched for anywhere in the name, as it may be nested: /vsizip//vsicurl/...
  // reads an archive from the network.
  for (const std::string& prefix : network_prefixes())
    if (input.find(prefix) != std::string::npos) return true;
  return false;
}

namespace {

// What the destructor needs to undo the constructor. A single global is enough because a second
// confinement is rejected.
struct Installed {
  VSIFilesystemHandler* local = nullptr;  // GDAL's own, while ours stands in
  ConfinedFiles* confined = nullptr;
  std::vector<std::pair<std::string, VSIFilesystemHandler*>> network;  // GDAL's own
  std::vector<NoNetwork*> refusers;
  std::string python_option;
  // Tells an option that was not set from one set to an empty text.
  bool had_python_option = false;
};
Installed g_installed;

}  // namespace

InputConfinement::InputConfinement(const std::string& input, const InputTrust& trust)
    : state_(std::make_unique<State>()) {
  // Thrown before anything is replaced, so the live confinement keeps its hooks.
  if (g_state) throw std::logic_error("two input confinements at once");
  state_->trust = trust;
  state_->input_folder = canonical(CPLGetDirname(base_file(input).c_str()));
  state_->roots.push_back(state_->input_folder);
  // Looked up before the local handler is replaced, so GDAL's own search is not confined.
  const std::string data = gdal_data_folder();
  if (!data.empty()) state_->roots.push_back(data);
  // Set before the hooks go in, since they read it as soon as GDAL calls them.
  g_state = state_.get();

  Installed& installed = g_installed;
  installed.local = VSIFileManager::GetHandler("");
  installed.confined = new ConfinedFiles(installed.local, state_.get());
  VSIFileManager::InstallHandler("", installed.confined);
  if (!trust.network) {
    for (const std::string& prefix : network_prefixes()) {
      auto* refuser = new NoNetwork;
      // The original must be fetched before the refuser takes its place in the next steps.
      installed.network.emplace_back(prefix, VSIFileManager::GetHandler(prefix.c_str()));
      installed.refusers.push_back(refuser);
      VSIFileManager::InstallHandler(prefix, refuser);
    }
    CPLHTTPSetFetchCallback(&refuse_http, nullptr);
  }
  if (GDALDriver* vrt = GetGDALDriverManager()->GetDriverByName("VRT")) {
    // Saving the hook as its own original would make checked_vrt_open call itself without end.
    if (vrt->pfnOpen && vrt->pfnOpen != &checked_vrt_open) {
      g_vrt_open = vrt->pfnOpen;
      vrt->pfnOpen = &checked_vrt_open;
    }
  }
  // A VRT's derived bands may run Python code given in the file.
  if (const char* python = CPLGetConfigOption("GDAL_VRT_ENABLE_PYTHON", nullptr)) {
    installed.had_python_option = true;
    // Copied into a string, because setting the option below may invalidate GDAL's pointer.
    installed.python_option = python;
  }
  // Python code opens files by itself and not through GDAL's handlers, so the folder limit would
  // not bind it.
  if (!trust.outside_folder) CPLSetConfigOption("GDAL_VRT_ENABLE_PYTHON", "NO");
}

InputConfinement::~InputConfinement() {
  Installed& installed = g_installed;
  // A null value removes the option, which restores the case where it was not set.
  CPLSetConfigOption("GDAL_VRT_ENABLE_PYTHON",
                     installed.had_python_option ? installed.python_option.c_str() : nullptr);
  if (g_vrt_open) {
    if (GDALDriver* vrt = GetGDALDriverManager()->GetDriverByName("VRT")) vrt->pfnOpen = g_vrt_open;
    g_vrt_open = nullptr;
  }
  if (!state_->trust.network) CPLHTTPSetFetchCallback(nullptr, nullptr);
  for (const auto& [prefix, handler] : installed.network)
    VSIFileManager::InstallHandler(prefix, handler);
  VSIFileManager::InstallHandler("", installed.local);
  // Deleted only after the originals are back, as GDAL would otherwise hold pointers to freed
  // handlers.
  for (NoNetwork* refuser : installed.refusers) delete refuser;
  delete installed.confined;
  // Clears the saved values, so the next confinement starts with empty lists.
  installed = Installed{};
  g_state = nullptr;
}

std::string InputConfinement::refusal() const {
  // The text is copied while the lock is held; an open on another thread may still be recording
  // it.
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->refusal;
}

}  // namespace kep_host
