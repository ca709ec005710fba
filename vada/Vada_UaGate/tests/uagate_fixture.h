/*
 * Builds the raw configuration records the driver's tests feed in, byte for byte in the layout the
 * driver reads back: fixed text fields, little-endian words, then variable text at the end.
 * PutText and PutWord do all the writing and grow the buffer on demand, so the payload builders
 * state only offsets. The capture functions append to the one list behind Traces(), which keeps
 * its entries until a test clears it.
 */
#pragma once
// Test support for the OPC UA driver: payload builders for its configuration
// tree and a sink that keeps the library's traces.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/sockets.h"
#include "foundation/trace_print.h"
#include "test_support/own_port.h"

namespace velmora::vada::ua::testing {

inline void PutText(std::vector<uint8_t>& bytes, size_t at, const std::string& text) {
  if (bytes.size() < at + text.size() + 1) bytes.resize(at + text.size() + 1, 0);
  std::memcpy(bytes.data() + at, text.data(), text.size());
  bytes[at + text.size()] = 0;
}

inline void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t word) {
  if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
  // Low byte first: 3600 is 0x0E10 and is stored as 10 0E 00 00.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

struct RootPayload {
  std::string texts[5] = {"Velm", "urn:[NodeName]:[ServerName]", "Velmora", "urn:[ServerName]:product", "Maker"};
  uint32_t words[11] = {10, 3600, 10, 5, 60000, 50, 10000, 3, 1, 1, 0};
  std::string users = R"([{"name": "op", "password": "secret"}])";
  std::string certificate = R"({"common_name": "[ServerName]@[NodeName]", "organization": "Org"})";

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(544, 0);
    for (size_t i = 0; i < 5; ++i) PutText(bytes, 100 * i, texts[i]);
    for (size_t i = 0; i < 11; ++i) PutWord(bytes, 500 + 4 * i, words[i]);
    PutText(bytes, 544, users);
    // The certificate has no fixed offset. With users "[]" at 544 and its NUL at 546, it starts at
    // 547.
    PutText(bytes, 544 + users.size() + 1, certificate);
    return bytes;
  }
};

inline std::vector<uint8_t> EndpointPayload(const std::string& host, uint32_t port, uint32_t policies) {
  std::vector<uint8_t> bytes(108, 0);
  PutText(bytes, 0, host);
  PutWord(bytes, 100, port);
  PutWord(bytes, 104, policies);
  return bytes;
}

inline std::vector<uint8_t> FolderPayload(const std::string& name) {
  std::vector<uint8_t> bytes;
  PutText(bytes, 0, name);
  return bytes;
}

inline std::vector<uint8_t> VariablePayload(const std::string& name, int32_t access, int32_t kind = 0,
                                            const std::string& alternative = "") {
  // The extra byte holds the NUL at 108 even without an alternative name, so the shortest record
  // is 109 bytes.
  std::vector<uint8_t> bytes(108 + alternative.size() + 1, 0);
  PutText(bytes, 0, name);
  PutWord(bytes, 100, static_cast<uint32_t>(access));
  PutWord(bytes, 104, static_cast<uint32_t>(kind));
  PutText(bytes, 108, alternative);
  return bytes;
}

// A port of the test's own, for the server's endpoint.
inline uint16_t FreePort() { return testing_support::OwnPort(SOCK_STREAM); }

inline std::vector<std::string>& Traces() {
  static std::vector<std::string> traces;
  return traces;
}
// As the runtime's trace output, and as a library's trace sink.
inline void CaptureTrace(const char* text) { Traces().push_back(text); }
// Keeps the format string itself; the arguments after it are never expanded.
inline void CaptureSink(const char* text, ...) { Traces().push_back(text); }

}  // namespace velmora::vada::ua::testing
