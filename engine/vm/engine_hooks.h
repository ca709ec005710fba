#pragma once
// Puts the virtual machine, the block registry and the driver table into the
// variable database's sizing and build. The runtime calls it once at start;
// tests that build a complete application call it too.
namespace velmora {

void InstallEngineBuildHooks();

}  // namespace velmora
