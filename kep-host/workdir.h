// A run's working directory: its default name, its making, and the lock that
// keeps two runs out of one directory at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "batch_policy.h"  // workdir_name

namespace kep_host {

// The plug-in's files in DIR/plugins/output, by their kind in the result.
inline constexpr std::pair<const char*, const char*> kPluginOutputs[] = {
    {"gradient", "RCMG.pgm"},
    {"labels_text", "segmentacion.txt"},
    {"boundaries", "lineasKEP.pgm"},
    {"mean_image", "RCMG-cpu.pnm"}};

// The names kep-host gives an image's own files in its working directory
// when none is given: run's preview and labels, and batch's polygons and
// statistics.
inline constexpr char kPreviewName[] = "preview.png";
inline constexpr char kLabelsName[] = "labels.tif";
inline constexpr char kPolygonsName[] = "polygons.gpkg";
inline constexpr char kStatsName[] = "stats.csv";
// What batch keeps in each working directory: its run's output and result.
inline constexpr char kLogName[] = "kep-host.log";
inline constexpr char kResultName[] = "result.json";

// Whether dir is a working directory of kep-host's: it holds kep-host.lock
// (every run makes it there) or kep-host.log (batch makes it before its run).
bool is_workdir(const std::string& dir);

// Whether path is one of the files kep-host makes in a working directory
// under its own names: the ones above, result.json, kep-host.log or .lock
// directly in it, or anything in its plugins/.
bool is_workdir_file(const std::string& path);

// Makes DIR/plugins/output, which the plug-in expects in its working
// directory and does not make: in the staging directory it runs in, and in
// a run's working directory when its files are put in place there
// (plugin_output; else DIR alone). Throws Failure naming the directory.
void make_workdir(const std::string& workdir, bool plugin_output = true);

// DIR/kep-host.lock, the file WorkdirLock locks.
std::string workdir_lock_path(const std::string& workdir);

// An exclusive lock (flock) on DIR/kep-host.lock, held while the object
// lives. The file's first line is the holder's process id; the lines after
// it record the files directly in DIR that the last complete run put in
// place, so that the next run can take away those it does not replace and
// leave one run's set (see earlier_set). A directory locked by
// another process throws Failure naming that process, at once when
// wait_seconds is 0; else on_wait(pid) is called once and the lock is waited
// for, at most wait_seconds (infinity: as long as it takes).
class WorkdirLock {
 public:
  WorkdirLock(const std::string& workdir, double wait_seconds,
              void (*on_wait)(long pid) = nullptr);
  ~WorkdirLock();
  WorkdirLock(const WorkdirLock&) = delete;
  WorkdirLock& operator=(const WorkdirLock&) = delete;

  // The files of the recorded set that are still the very files that run
  // put in place (same device and inode, regular files), as paths in DIR.
  std::vector<std::string> earlier_set() const;
  // Records, for the next run, which of paths lie directly in DIR: those the
  // run that holds the lock has just put in place.
  void record_set(const std::vector<std::string>& paths);

  // One file of the record.
  struct RecordedFile {
    std::string name;  // directly in DIR: no '/' in it
    unsigned long long device = 0, inode = 0;
  };

 private:
  std::string workdir_;
  int fd_ = -1;
  std::vector<RecordedFile> recorded_;
};

// Removes what killed runs left in a locked working directory, and only
// that: kep-host's private directories (see temporaries.h) and, in
// plugins/output, the plug-in's temporary files and the saver's "NAME.part"
// for the plug-in's file names, as regular files. Only safe while the lock
// is held.
void remove_stale_temporaries(const std::string& workdir);

}  // namespace kep_host
