#pragma once
// Text joined by appending each part to one string, for the test texts
// written as `"text" + string` chains. Some such chains, once inlined, lead
// GCC 12 at -O2 and above to warn (wrongly) of copies out of bounds in the
// library's string code; appending to one string gives it no such path.
#include <string>

namespace velmora::testing_support {

template <typename... Parts>
std::string Concat(const Parts&... parts) {
  std::string text;
  (text += ... += parts);
  return text;
}

}  // namespace velmora::testing_support
