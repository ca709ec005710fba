#pragma once
// A test server: folder "Demo" under Objects with one read-write variable
// per built-in data type 1 to 13 (named after the type), "ReadOnly" (Int32,
// read only) and "WriteOnly" (Int32, write only). Users: anonymous, and the
// user names "operator" (password "op-secret", may write) and "viewer"
// (password "view-secret", may only read). Values live in the node manager
// and are served through its read and write hooks; a test changes them
// with setValue and sees client writes with value.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "opcua/opcua.h"

namespace velmora::ua::test {

class TestServer {
 public:
  // Port 0: a free port, see port().
  explicit TestServer(uint16_t port = 0);
  ~TestServer();
  // Adjust before start().
  ServerConfigData& config();
  StatusCode start();
  void stop();
  uint16_t port() const;
  UaServerApplication& application();

  // The node id of a variable by name (ns of the test namespace).
  UaNodeId nodeId(const std::string& name) const;
  void setValue(const std::string& name, const UaVariant& value);
  UaVariant value(const std::string& name) const;
  // How many times a variable was written by clients.
  uint32_t writeCount(const std::string& name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::ua::test
