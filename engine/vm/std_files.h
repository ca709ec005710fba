#pragma once
// Standard functions on the controller's files: open, read, write and close
// through a handle, and test, measure, copy, delete and rename by path; the
// retained variables saved to and loaded from a file. Every open file is an
// entry of the resource table, so a handle is tested before use and a stop
// closes what the application left open.
//
// Paths are the application's own; a relative one lies in the program
// directory and a backslash separates folders, as for every path the engine
// uses. Results report failure (0 or FALSE); nothing is posted.
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdFileOpenRead(Vmdb* vmdb, const uint16_t* operands);    // 70
uint8_t StdFileOpenWrite(Vmdb* vmdb, const uint16_t* operands);   // 71
uint8_t StdFileReadDint(Vmdb* vmdb, const uint16_t* operands);    // 72
uint8_t StdFileReadLine(Vmdb* vmdb, const uint16_t* operands);    // 73
uint8_t StdFileWriteDint(Vmdb* vmdb, const uint16_t* operands);   // 74
uint8_t StdFileWriteLine(Vmdb* vmdb, const uint16_t* operands);   // 75
uint8_t StdFileClose(Vmdb* vmdb, const uint16_t* operands);       // 76
uint8_t StdFileEof(Vmdb* vmdb, const uint16_t* operands);         // 77
uint8_t StdFileReadVar(Vmdb* vmdb, const uint16_t* operands);     // 172
uint8_t StdFileWriteVar(Vmdb* vmdb, const uint16_t* operands);    // 173
uint8_t StdFileOpenAppend(Vmdb* vmdb, const uint16_t* operands);  // 174
uint8_t StdFileExists(Vmdb* vmdb, const uint16_t* operands);      // 178
uint8_t StdFileSize(Vmdb* vmdb, const uint16_t* operands);        // 179
uint8_t StdFileCopy(Vmdb* vmdb, const uint16_t* operands);        // 180
uint8_t StdFileDelete(Vmdb* vmdb, const uint16_t* operands);      // 181
uint8_t StdFileRename(Vmdb* vmdb, const uint16_t* operands);      // 182
uint8_t StdFileIsValid(Vmdb* vmdb, const uint16_t* operands);     // 197
uint8_t StdSaveRetainFile(Vmdb* vmdb, const uint16_t* operands);  // 216
uint8_t StdLoadRetainFile(Vmdb* vmdb, const uint16_t* operands);  // 217

inline constexpr StdFunctionRow kStdFileFunctions[] = {
    {70, StdFileOpenRead},    {71, StdFileOpenWrite},   {72, StdFileReadDint},  {73, StdFileReadLine},
    {74, StdFileWriteDint},   {75, StdFileWriteLine},   {76, StdFileClose},     {77, StdFileEof},
    {172, StdFileReadVar},    {173, StdFileWriteVar},   {174, StdFileOpenAppend}, {178, StdFileExists},
    {179, StdFileSize},       {180, StdFileCopy},       {181, StdFileDelete},   {182, StdFileRename},
    {197, StdFileIsValid},    {216, StdSaveRetainFile}, {217, StdLoadRetainFile},
};

}  // namespace velmora
