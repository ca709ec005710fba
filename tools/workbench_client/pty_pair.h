#pragma once
// Test support: a socat pty pair standing in for a serial cable. The
// runtime's end is mapped to COM<n> through the controller settings; the test
// plays the device on the other end. The test also keeps the runtime's end
// open (without reading it), so that socat keeps the pair while the runtime
// closes and reopens its port.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace wbclient {

class PtyPair {
 public:
  // Makes "com<n>" (the runtime's end) and "dev<n>" (the device's end) in dir
  // and maps KOVSDK_COM<n> to the runtime's end.
  PtyPair(const std::filesystem::path& dir, int number);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return device_ >= 0 && keep_ >= 0; }
  const std::filesystem::path& port_end() const { return port_end_; }
  const std::filesystem::path& device_end() const { return device_end_; }

  bool Send(const std::string& bytes) const;
  // What the device receives until it has `wanted` bytes or 10 s have passed.
  std::string Receive(size_t wanted) const;
  // Drops what the device has received so far.
  void Drain() const;
  // True when no one holds the runtime's end: a serial port has one user at
  // a time, and an open port holds its line.
  bool PortFree() const;

 private:
  std::filesystem::path port_end_;
  std::filesystem::path device_end_;
  pid_t pid_ = -1;
  int device_ = -1;
  int keep_ = -1;
};

}  // namespace wbclient
