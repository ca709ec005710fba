#pragma once
// Turns a slot card's module id into a new object of the class that serves
// its model. The key is the module id without its lowest four bits; its top
// four bits give the family (0xA the "Quedd" cards, 0xB the "Varn" cards).
#include <cstdint>
#include <memory>

#include "io_card.h"

namespace velmora::vada {

// A new card object, or null for a key in no row.
std::unique_ptr<IoCard> CardFactory(uint32_t module_id);

}  // namespace velmora::vada
