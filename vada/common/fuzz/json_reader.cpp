// Fuzz target of the JSON reader: any byte string, as a parameter text of a
// downloaded I/O configuration or an OPC UA settings file might hold it, goes
// through every entry point of the reader, and what parsed is written back
// and read again. Hostile input must fail or parse, never crash or recurse
// without bound.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "common/json_value.h"

using velmora::vada::JsonArray;
using velmora::vada::JsonObject;
using velmora::vada::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonObject object;
  if (velmora::vada::JsonParseObjectText(text, object)) {
    object.Get("module_id");
    object.GetNumber("module_id");
    std::ostringstream out;
    velmora::vada::JsonWriteObject(out, object);
    JsonObject again;
    if (!velmora::vada::JsonParseObjectText(out.str(), again)) __builtin_trap();
  }
  JsonArray array;
  velmora::vada::JsonParseArrayText(text, array);
  std::istringstream in{std::string(text)};
  JsonValue value;
  if (velmora::vada::JsonParseValue(in, value)) {
    std::ostringstream out;
    velmora::vada::JsonWriteValue(out, value);
  }
  return 0;
}
