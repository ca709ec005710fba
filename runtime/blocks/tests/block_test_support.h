#pragma once
// Shared by the block tests: the handler of a block by its registry name and
// a bench whose parameter i lies at index i + 1 of its type's table, so that
// every parameter has a LockFlags byte of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "block_bench/block_bench.h"
#include "blocks/builtin_blocks.h"

namespace velmora::testing {

inline BlockHandler HandlerOf(const char* name) {
  BlockLibrary& library = BuiltinBlockLibrary();
  BlockHandler handler = library.BuiltinHandler(name);
  return handler != nullptr ? handler : library.LibraryTableHandler(name);
}

// The words 1 .. n: parameter i at index i + 1.
inline std::vector<uint16_t> ParamWords(int n) {
  std::vector<uint16_t> words;
  for (int i = 0; i < n; ++i) words.push_back(static_cast<uint16_t>(i + 1));
  return words;
}

// A bench for one block whose stamp starts away from 0, as a tick does.
class Bench : public tools::BlockBench {
 public:
  Bench(const char* name, int params) : BlockBench(HandlerOf(name)), words_(ParamWords(params)) {
    SetStamp(kStart);
    Command(kBlockInstanceInit);
  }
  static constexpr uint32_t kStart = 1000000;

  // Parameter i's variable.
  static uint16_t At(int param) { return static_cast<uint16_t>(param + 1); }
  void In(int param, bool v) { SetBool(At(param), v); }
  void InDint(int param, int32_t v) { SetDint(At(param), v); }
  void InReal(int param, float v) { SetReal(At(param), v); }
  void InLreal(int param, double v) { SetLreal(At(param), v); }
  void InTime(int param, uint32_t v) { SetTime(At(param), v); }
  bool OutBool(int param) const { return Bool(At(param)) != 0; }
  int32_t OutDint(int param) const { return Dint(At(param)); }
  float OutReal(int param) const { return Real(At(param)); }
  uint32_t OutTime(int param) const { return Time(At(param)); }

  void Run() { Execute(words_); }
  // Sets the stamp to kStart + at and runs once.
  void RunAt(uint32_t at) {
    SetStamp(kStart + at);
    Run();
  }

 private:
  std::vector<uint16_t> words_;
};

}  // namespace velmora::testing
