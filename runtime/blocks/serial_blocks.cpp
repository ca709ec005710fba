// Serial ports for the application: SERIO (STRING data) and SERIO_B (byte
// arrays) each own a port in their instance; COM_OPEN, COM_CLOSE, COM_RECV,
// COM_SEND and COM_SENDSTRING share the ports of the serial port table by
// number. Sending queues bytes into the port's transmit ring, receiving takes
// what has arrived: no block waits for the line. All write their outputs
// whatever the lock bits.
//
// Every number that indexes or sizes memory is checked before use: negative
// port numbers and offsets are refused, a negative length counts as 0, and
// ranges are compared as `length <= count - offset`, never as a sum that can
// overflow.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/serial_port_table.h"
#include "foundation/serial_port.h"
#include "foundation/string_value.h"

namespace velmora {
namespace {

// A port's configuration text is at most 31 characters.
constexpr size_t kConfigTextSize = 32;

// What SERIO and SERIO_B do first: open while run is TRUE (a failed open is
// tried again at the next execution), close when it turns FALSE.
bool KeepPortAsRunSays(BlockCall& c, bool run, int config_param) {
  SerialPort* port = &c.Instance<SerialPort>();
  if (run && SerialIsOpen(port) == 0) {
    const ArgText config(c, config_param);
    SerialOpen(port, config.c_str());
  } else if (!run && SerialIsOpen(port) != 0) {
    SerialClose(port);
  }
  return SerialIsOpen(port) != 0;
}

// 0 in run; 1 in send; 2 in STRING configuration; 3 in STRING data to send;
// 4 out port open; 5 out data received; 6 out send refused; 7 out STRING
// received. The send input is a level: the data is queued again in every
// execution while it stays TRUE.
void Serio(BlockCall& c) {
  const BlockParams& p = c.params;
  SerialPort* port = &c.Instance<SerialPort>();
  const bool open = KeepPortAsRunSays(c, p.Bool(0), 2);
  p.SetBool(4, open);
  p.SetBool(5, false);
  p.SetBool(6, false);
  StringValue* received = ArgString(c, 7);
  if (received != nullptr) StringAssignBytes(received, "", 0);
  if (!open) return;
  if (received != nullptr) {
    const uint16_t n = SerialRead(port, received->max, received->chars());
    received->len = static_cast<uint8_t>(n);
    received->chars()[n] = '\0';
    if (n > 0) p.SetBool(5, true);
  }
  const StringValue* data = ArgString(c, 3);
  const uint32_t length = StringValueLength(data);
  if (p.Bool(1) && length != 0) {
    if (SerialWrite(port, static_cast<uint16_t>(length), data->chars()) == 0) p.SetBool(6, true);
  }
}

// The `length` bytes from `offset` of an array of `count`, when they fit.
bool RangeFits(int32_t offset, int32_t length, uint32_t count) {
  return offset >= 0 && static_cast<uint32_t>(offset) < count && length >= 0 &&
         static_cast<uint32_t>(length) <= count - static_cast<uint32_t>(offset);
}

// 0 in run; 1 in STRING configuration; 2-3 send array (USINT); 4 in DINT
// send offset; 5 in DINT send length; 6-7 receive array; 8 in DINT receive
// offset; 9 in DINT receive length; 10 out port open; 11 out DINT bytes
// queued; 12 out DINT bytes received. No send trigger: the range is queued
// again in every execution while its length is not 0.
void SerioB(BlockCall& c) {
  const BlockParams& p = c.params;
  SerialPort* port = &c.Instance<SerialPort>();
  const bool open = KeepPortAsRunSays(c, p.Bool(0), 1);
  p.SetBool(10, open);
  p.SetDint(11, 0);
  p.SetDint(12, 0);
  if (!open) return;
  const int32_t send_offset = p.Dint(4);
  const int32_t send_length = p.Dint(5);
  const ArrayArg send = ByteArrayArg(c, 2);
  if (send_length != 0 && send.first != nullptr && RangeFits(send_offset, send_length, send.count)) {
    p.SetDint(11, SerialWrite(port, static_cast<uint16_t>(send_length), send.At(send_offset)));
  }
  const int32_t receive_offset = p.Dint(8);
  const int32_t receive_length = p.Dint(9);
  const ArrayArg receive = ByteArrayArg(c, 6);
  if (receive_length != 0 && receive.first != nullptr && RangeFits(receive_offset, receive_length, receive.count)) {
    p.SetDint(12, SerialRead(port, static_cast<uint16_t>(receive_length), receive.At(receive_offset)));
  }
}

void InitPort(BlockCall& c) { SerialInit(&c.Instance<SerialPort>()); }

int ClosePort(uint16_t command, Vmdb*, void*, void* instance, const uint16_t*) {
  if (command == kBlockInstanceExit && instance != nullptr) SerialClose(static_cast<SerialPort*>(instance));
  return 0;
}

// The open port of the table that parameter 0 numbers; null for a number
// outside the table (negative ones included) or a closed port.
SerialPort* OpenTablePort(const BlockCall& c) {
  SerialPort* port = SerialPortTableEntry(ArgInt16(c, 0));
  return port != nullptr && SerialIsOpen(port) != 0 ? port : nullptr;
}

// 0 in port number; 1 in DINT baud rate; 2 in STRING parity; 3 in 8-bit data
// bits; 4 in 8-bit stop bits; 5 out open. On an open port nothing happens,
// its open output included.
void ComOpen(BlockCall& c) {
  const BlockParams& p = c.params;
  const int16_t number = ArgInt16(c, 0);
  SerialPort* port = SerialPortTableEntry(number);
  if (port == nullptr) return p.SetBool(5, false);
  if (SerialIsOpen(port) != 0) return;
  const ArgText parity(c, 2);
  char config[kConfigTextSize];
  const int length = std::snprintf(config, sizeof config, "COM%d,%" PRIu32 ",%s,%d,%d", number,
                                   static_cast<uint32_t>(p.Dint(1)), parity.c_str(), p.Byte(3), p.Byte(4));
  // Only a long parity text overflows; cut short, it would lose the data and
  // stop bits and open the line with the default framing instead.
  if (length < 0 || static_cast<size_t>(length) >= sizeof config) return p.SetBool(5, false);
  p.SetBool(5, SerialOpen(port, config) != 0);
}

// 0 in port number.
void ComClose(BlockCall& c) {
  if (SerialPort* port = OpenTablePort(c)) SerialClose(port);
}

// 0 in port number; 1-2 receive array (USINT); 3 in offset; 4 in length; 5
// out bytes received. All 16-bit. The length is lowered to what is left of
// the array behind the offset.
void ComRecv(BlockCall& c) {
  SerialPort* port = OpenTablePort(c);
  if (port == nullptr) return;
  const ArrayArg array = ByteArrayArg(c, 1);
  const int16_t offset = ArgInt16(c, 3);
  const int16_t length = ArgInt16(c, 4);
  int16_t received = 0;
  if (array.first != nullptr && offset >= 0 && static_cast<uint32_t>(offset) < array.count && length > 0) {
    const uint32_t left = array.count - static_cast<uint32_t>(offset);
    const uint32_t n = static_cast<uint32_t>(length) <= left ? static_cast<uint32_t>(length) : left;
    received = static_cast<int16_t>(SerialRead(port, static_cast<uint16_t>(n), array.At(offset)));
  }
  SetArgInt16(c, 5, received);
}

// 0 in port number; 1-2 send array (USINT); 3 in offset; 4 in end (a
// position, not a length); 5 out bytes queued. All 16-bit.
void ComSend(BlockCall& c) {
  SerialPort* port = OpenTablePort(c);
  if (port == nullptr) return;
  const ArrayArg array = ByteArrayArg(c, 1);
  const int32_t offset = ArgInt16(c, 3);
  const int32_t end = ArgInt16(c, 4);
  const int32_t count = array.first != nullptr ? static_cast<int32_t>(array.count) : 0;
  const int32_t e = end < count ? end : count;
  int16_t queued = 0;
  if (offset >= 0 && offset < e) {
    queued = static_cast<int16_t>(SerialWrite(port, static_cast<uint16_t>(e - offset), array.At(offset)));
  }
  SetArgInt16(c, 5, queued);
}

// 0 in port number; 1 in STRING text; 2 in offset; 3 out bytes queued.
void ComSendString(BlockCall& c) {
  SerialPort* port = OpenTablePort(c);
  if (port == nullptr) return;
  const StringValue* text = ArgString(c, 1);
  const auto length = static_cast<int32_t>(StringTextLength(text));
  const int32_t offset = ArgInt16(c, 2);
  int16_t queued = 0;
  if (offset >= 0 && offset < length) {
    queued = static_cast<int16_t>(SerialWrite(port, static_cast<uint16_t>(length - offset), text->chars() + offset));
  }
  SetArgInt16(c, 3, queued);
}

constexpr BlockDef kBlocks[] = {
    {.name = "SERIO", .class_code = 21, .instance_bytes = 48, .execute = Serio, .instance_init = InitPort,
     .outputs = OutputRule::kAlways, .other = ClosePort},
    {.name = "SERIO_B", .class_code = 55, .instance_bytes = 48, .generic = true, .execute = SerioB,
     .instance_init = InitPort, .outputs = OutputRule::kAlways, .other = ClosePort},
    {.name = "COM_OPEN", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ComOpen,
     .outputs = OutputRule::kAlways},
    {.name = "COM_CLOSE", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ComClose,
     .outputs = OutputRule::kAlways},
    {.name = "COM_RECV", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ComRecv,
     .outputs = OutputRule::kAlways},
    {.name = "COM_SEND", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ComSend,
     .outputs = OutputRule::kAlways},
    {.name = "COM_SENDSTRING", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ComSendString,
     .outputs = OutputRule::kAlways},
};

}  // namespace

BlockFamily SerialBlocks() { return kBlocks; }

}  // namespace velmora
