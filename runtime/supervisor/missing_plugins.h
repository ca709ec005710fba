#pragma once
// Where the plug-ins an application misses were looked for: follows the line
// that lists its unresolved names, so that the operator learns which file to
// put where. A driver library names its file under the program directory and
// why it gave no entry; a block or function, whose library the runtime cannot
// know, names the folder of block libraries and what was found there at start.
// One trace text each, so that the event server's cut of a text to 255 bytes
// loses as little as possible.
namespace velmora {

struct Vmdb;

void TraceMissingPlugins(Vmdb* vmdb);

}  // namespace velmora
