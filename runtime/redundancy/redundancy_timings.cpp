/*
 * Holds the process's one set of ports, changeable through the reference.
 */
#include "redundancy/redundancy_timings.h"

namespace velmora {

RedundancyPorts& RedundancyPortSettings() {
  static RedundancyPorts ports;
  return ports;
}

}  // namespace velmora
