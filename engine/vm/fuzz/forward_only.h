#pragma once
// For fuzz targets that run program code: the interpreter has no instruction
// budget by design, so only code certain to end may run.
#include <cstdint>
#include <vector>

#include "vm/instruction_shapes.h"

namespace velmora::fuzzing {

// True when every control transfer reachable from the start goes forward, so
// the run must end. The code has passed the check, so decoding is sound.
inline bool OnlyForward(const uint16_t* code, uint32_t words) {
  std::vector<uint32_t> work{0};
  std::vector<bool> seen(words, false);
  auto reach = [&](int64_t target_word, uint32_t from) {
    if (target_word <= from) return false;
    if (target_word < words && !seen[target_word]) work.push_back(static_cast<uint32_t>(target_word));
    return true;
  };
  while (!work.empty()) {
    const uint32_t at = work.back();
    work.pop_back();
    if (seen[at]) continue;
    seen[at] = true;
    const uint16_t op = code[at];
    const char* ops = InstructionOperands(op);
    if (ops == nullptr) continue;  // faults
    if (op == 565 || op == 423) return false;
    const uint32_t length = InstructionWords(code + at, words - at);
    uint32_t word = at + 1;
    for (const char* c = ops; *c != 0; ++c) {
      if (*c == 'n') {
        const uint32_t count = code[word++];
        ++c;
        for (uint32_t i = 0; i < count; ++i, ++word) {
          if (*c == 'p' && !reach(code[word] / 2, at)) return false;
        }
        continue;
      }
      if (*c == 'o' && !reach(int64_t{word + 1} + static_cast<int16_t>(code[word]) / 2, at)) return false;
      if (*c == 'p' && !reach(code[word] / 2, at)) return false;
      word += *c == 'K' ? 2 : *c == 'L' ? 4 : 1;
    }
    if (op != 67 && op != 528 && op != 68 && op != 234 && op != 420) reach(at + length, at);
  }
  return true;
}

}  // namespace velmora::fuzzing
