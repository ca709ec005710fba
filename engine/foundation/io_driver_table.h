#pragma once
// The I/O driver table (VMDB table 39): every driver the application's code
// image declares is loaded, its configuration tree laid out as node headers
// with private areas that belong to the driver, and the driver is driven
// through its single entry: size, initialise, open, close, exchange.
//
// Private areas are zero-filled before the driver initialises them, at every
// build and reopen, so native pointers a driver kept there never outlive the
// process that stored them (a "j8.hot" carries the table).
//
// All operations run on the thread that builds, changes or stops the
// application, or on the cycle thread under the VMDB lock.
#include <cstdint>

#include "foundation/code_image.h"
#include "foundation/io_config.h"

namespace velmora {

struct Vmdb;

// Kernel start: empties the table of loaded driver libraries. Kernel end:
// unloads them.
void IoDriversInit();
void IoDriversUnload();

// Byte size of table 39 for the image: 0 without an I/O configuration
// section, else 8 plus 16 per declaration plus the trees of the drivers that
// load. Saturates at 0xFFFFFFFF, which no VMDB can hold.
uint32_t IoDriversSize(const CodeImage& image);
// Bytes of one driver's nodes: 16 plus the driver's size answer padded to 8,
// for every record of level 1 to 4, linked or not.
uint32_t IoTreeSize(const CodeImage& image, uint32_t tree, DriverEntry entry);

// The first driver that answered its open with a failure, for the caller's
// report: its declared name (NUL-terminated) and its answer.
struct IoOpenFailure {
  char name[kIoDriverNameSize] = {};
  int answer = 0;
};

// Loads every declared driver, lays out the trees and opens the drivers.
// 0 on success and also when a library or its entry is missing (the name is
// then listed as unresolved and nothing is opened); 1 when a tree has no root
// or does not fit in the table; else the OR of the drivers' non-zero open
// answers (low 16 bits), after every driver has been closed again, and
// `failure`, when given, names the first driver that did not open.
uint16_t IoDriversOpen(Vmdb* vmdb, const CodeImage& image, IoOpenFailure* failure = nullptr);
// Lays out driver k's tree from `position` in table 39 and initialises its
// nodes; *used receives the bytes taken. 1 when the tree has no root or a
// driver's initialise answer would reach past the table.
uint16_t IoTreeBuild(Vmdb* vmdb, const CodeImage& image, uint16_t driver, uint32_t position, uint32_t tree,
                     uint32_t* used);

// Operation 4, or 5 with the cycle time stamp, to every driver that has an
// entry and a root, in table order.
void IoDriversClose(Vmdb* vmdb);
void IoDriversExchange(Vmdb* vmdb, uint32_t cycle_stamp);

// 1 when the image's drivers need more bytes than the running table 39 holds.
uint16_t IoDriversFit(Vmdb* vmdb, const CodeImage& image);
// Online change and warm start: closes first while an online change is in
// progress (option 0x0010), then opens.
uint16_t IoDriversReopen(Vmdb* vmdb, const CodeImage& image);

// The root's private area of the named driver, or null.
void* IoDriverFindByName(Vmdb* vmdb, const char* name);

}  // namespace velmora
