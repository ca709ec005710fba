/*
 * Turns printf-style arguments into one trace line for the world.
 */
#include "redundancy/layer_world.h"

#include <cstdarg>
#include <cstdio>

namespace velmora {

void WorldTrace(LayerWorld& world, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Text beyond 255 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  world.Trace(text);
}

}  // namespace velmora
