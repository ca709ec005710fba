#pragma once
// The simulator's loop: requests from the line (collected up to their CR),
// control commands from standard input (one JSON object a line), replies
// written to the line when due. One thread; waits in poll, never sleeps.
#include <string>

#include "simulator.h"

namespace velmora::modsim {

// Opens the line (a pty end or a serial device), prints {"ready":true} and
// serves until standard input ends or a "quit" command. 0, or 1 when the
// line does not open.
int ServeLine(const std::string& line_path, Simulator& simulator);

}  // namespace velmora::modsim
