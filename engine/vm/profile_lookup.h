#pragma once
// One setting of a profile file: a key inside a section of a text file whose
// lines are section headers ("[Name]", anything after the "]" ignored) and
// settings ("Key=value", the value up to the line's end). Section names and
// keys match case-blind; nothing is trimmed, so a blank before the key or
// around the "=" makes a line not match. A key beginning with "/" is first
// looked up in the application's parameter store, whose STRING values take
// precedence over the file.
//
// Lines are read up to 255 characters at a time (a longer line goes on in the
// next read); the file is always closed before the routine returns.
#include <cstdint>

#include "foundation/file_access.h"

namespace velmora {

struct Vmdb;

// 1 when a value was found, else 0. With an output size above 0 the output
// receives the value, or the key itself when nothing was found, cut to
// output size - 1 characters and ended with a NUL; size 0 leaves it untouched.
int ProfileLookup(Vmdb* vmdb, const char* file_path, const char* section, const char* key, char* output,
                  uint16_t output_size);

// Reads lines until the header of that section (1; the file then stands after
// it) or the file's end (0).
int FindProfileSection(FileHandle file, const char* section);
// Reads lines until a setting of that key (1, its value copied into `value`,
// which holds 256 bytes) or a section header or the file's end (0).
int FindProfileKey(FileHandle file, const char* key, char* value);

}  // namespace velmora
