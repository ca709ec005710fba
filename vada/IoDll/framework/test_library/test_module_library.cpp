// A module library of one descriptor and no channel groups, built as a real
// plug-in so that the tests load its four exports the way the serial driver
// does.
#include "family_module.h"

namespace {

using namespace velmora::modules;

const char* const kNames[] = {"Test-01", "Test-01P"};
const char kModels[] = "T01\0\0\0\0\0T01P\0\0\0\0";  // two rows of an id and no counts
const LibraryDescriptor kLibrary = {
    "1.0.7", kNames, 2, kModels, nullptr, 0,
    {Series::kTolm, "", '\0', TypeCodeSource::kNone, FormatLayout::kBit5, SettingSource::kNone}};

}  // namespace

VELMORA_MODULE_LIBRARY(kLibrary)
