// One module library: the exports of the descriptor the build names.
#include "catalogue.h"

VELMORA_MODULE_LIBRARY(::velmora::modules::catalogue::VELMORA_LIBRARY_DESCRIPTOR)
