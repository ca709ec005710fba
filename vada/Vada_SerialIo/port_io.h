#pragma once
// What a port master does with its line: open it by its configuration text,
// queue bytes, take what has arrived, and wait one step between looks. The
// master's own line is the engine's SerialPort; tests put a line in memory in
// its place, whose wait steps the clock they drive.
#include <cstdint>

#include "foundation/serial_port.h"

namespace velmora::serialio {

class PortIo {
 public:
  virtual ~PortIo() = default;
  // True when the line is open afterwards.
  virtual bool Open(const char* text) = 0;
  virtual void Close() = 0;
  // Bytes taken into the transmit queue (fewer when it is full).
  virtual uint32_t Write(const char* bytes, uint32_t count) = 0;
  // What has arrived, up to count, without waiting.
  virtual uint32_t Read(char* buffer, uint32_t count) = 0;
  // The 1 ms step of every wait.
  virtual void Pause() = 0;
};

class SerialLineIo final : public PortIo {
 public:
  SerialLineIo() { SerialInit(&port_); }
  ~SerialLineIo() override { SerialClose(&port_); }
  bool Open(const char* text) override { return SerialOpen(&port_, text) == 1; }
  void Close() override { SerialClose(&port_); }
  uint32_t Write(const char* bytes, uint32_t count) override;
  uint32_t Read(char* buffer, uint32_t count) override;
  void Pause() override;

 private:
  SerialPort port_;
};

}  // namespace velmora::serialio
