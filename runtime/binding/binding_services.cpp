/*
 * Connects the network service interface to the binding code by passing each call and its result
 * straight through to the free function of the same name; no state is added here.
 */
#include "binding/binding_services.h"

#include "binding/binding.h"

namespace velmora {

// The velmora:: qualifier is needed in these overrides: inside the class the bare name finds the
// member first, which would then call itself without end.
uint32_t BindingServices::CountBindingProducers(const CodeImage& code) { return velmora::CountBindingProducers(code); }

uint32_t BindingServices::CountBoundVariables(const CodeImage& code) { return velmora::CountBoundVariables(code); }

int BindingServices::BuildBindingRecords(const CodeImage& code, Vmdb* vmdb) {
  return velmora::BuildBindingRecords(code, vmdb);
}

int BindingServices::BuildBinding(const CodeImage& code, Vmdb* vmdb) { return velmora::BuildBinding(code, vmdb); }

bool BindingServices::BindingCapacityExceeded(const CodeImage& code, Vmdb* vmdb) {
  return velmora::BindingCapacityExceeded(code, vmdb);
}

int BindingServices::ResolveBoundVariables(Vmdb* vmdb) { return velmora::ResolveBoundVariables(vmdb); }

int BindingServices::OpenBindingConnections(Vmdb* vmdb) { return velmora::OpenBindingConnections(vmdb); }

void BindingServices::CloseBindingConnections(Vmdb* vmdb) { velmora::CloseBindingConnections(vmdb); }

void BindingServices::BindingCycle(Vmdb* vmdb, uint32_t tick) { velmora::BindingCycle(vmdb, tick); }

}  // namespace velmora
