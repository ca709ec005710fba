#pragma once
// Why a warm start did not take the saved data, in words for its trace line:
// the compatibility check that refused the code, with what it compared (the
// keys, names or stamps of the code and of the saved data), or the I/O driver
// that did not open on it.
#include <cstdint>
#include <string>

#include "foundation/code_image.h"
#include "foundation/io_driver_table.h"

namespace velmora {

struct Vmdb;

// The refusal `code` of the compatibility check of `image` against the saved
// `vmdb`, which still holds what the check read.
std::string CompatibilityRefusal(uint16_t code, const CodeImage& image, Vmdb* vmdb);

std::string DriverOpenRefusal(const IoOpenFailure& failure);

}  // namespace velmora
