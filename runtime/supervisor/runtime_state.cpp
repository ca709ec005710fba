#include "supervisor/runtime_state.h"

#include "foundation/code_image.h"

namespace velmora {
RuntimeState& Runtime() {
  static RuntimeState state;
  return state;
}

CodeImage RunningCode() {
  const RuntimeState& rt = Runtime();
  return CodeImage{rt.code.load(), rt.code.load() != nullptr ? rt.code_size.load() : 0u};
}

}  // namespace velmora
