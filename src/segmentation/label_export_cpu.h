// The two label files of a segmentation and the boundary map between them.
// Label maps are indexed by p = r + N1*c (column-major).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The three plain names are the literal code (one formatted write per
// label, one character call per byte); label_export_fast.h has each on a
// chosen path, the same name with an Execution first. The writers also say why they
// failed: when reason is not null and the result is 1, *reason is the
// system's reason ("No space left on device", "it is not a regular file");
// the failure line stays as it is.

// Writes the labels as decimal text, one image row per line, each label
// followed by one blank. Returns 0, or 1 (with a line on standard error) when
// the file cannot be created, written or closed, or r_file names a directory
// or device; the file under r_file is then as it was.
int exportRAW(int32_t* v, unsigned int height, unsigned int width, char* r_file,
              std::string* reason = nullptr);

// Boundary map: 0 where a 4-neighbour holds a strictly greater label, else
// 255. The arrays are height lines of width elements, stepping by 1 along a
// line.
void basin2lines(int32_t* in, int32_t* out, unsigned int width, unsigned int height);

// Writes the low bytes of v as an upright P5 image, width wide and height
// high. Returns 0, or 1 (with a line on standard error) on failure, like
// exportRAW.
int exportPGM(int32_t* v, char* o_file, unsigned int height, unsigned int width,
              std::string* reason = nullptr);

namespace kep {

// Shared by the literal and the fast writers: the failure line (returns 1, why goes to *reason when
// reason is not null) and the save notice. Both write through
// kep::ResultFile: the file appears complete or not at all.
int label_export_failure(const char* path, const std::string& why, std::string* reason);
void label_export_saved(const char* path, unsigned int height, unsigned int width);

}  // namespace kep
