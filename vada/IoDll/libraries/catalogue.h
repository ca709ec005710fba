#pragma once
// The thirty module libraries as data: each library's display names, model
// table, version text, channel groups in member order and system group
// variant. A library's shared object is its descriptor and the exports
// (library_exports.cpp); the descriptors live here together so that the
// tests can reach every one.
#include <cstdint>

#include "family_module.h"

namespace velmora::modules::catalogue {

#define VELMORA_MODULE_LIBRARIES(X)                                                                         \
  X(brask01) X(brask02) X(brask03) X(brask04) X(brask05) X(brask05P) X(brask05R) X(brask06) X(brask07)     \
  X(brask08) X(brask09) X(braskDI) X(braskDIO) X(braskDO) X(tolm01) X(tolm02D) X(tolm03) X(tolm04)        \
  X(tolm04R) X(tolm04Z) X(tolm05) X(tolm05P) X(tolm05Z) X(tolm06) X(tolm07) X(tolm08) X(tolm08R) X(tolmDI) \
  X(tolmDIO) X(tolmDO)

#define VELMORA_DECLARE_LIBRARY(name) extern const LibraryDescriptor name;
VELMORA_MODULE_LIBRARIES(VELMORA_DECLARE_LIBRARY)
#undef VELMORA_DECLARE_LIBRARY

struct Library {
  const char* name;  // the file name without ".dll"
  const LibraryDescriptor* descriptor;
};

// Every library, in the catalogue's order.
extern const Library kLibraries[];
extern const uint32_t kLibraryCount;

}  // namespace velmora::modules::catalogue
