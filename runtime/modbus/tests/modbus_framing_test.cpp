// The client's frames byte for byte in every wire form, the requests that
// cannot go out, and the judge of replies.
#include <gtest/gtest.h>

#include <string>

#include "modbus/modbus_framing.h"
#include "modbus_fixture.h"

namespace velmora {
namespace {

// Gives the built frame as hex text. A refused request has length 0 and so becomes an empty
// string, which matches no expected frame.
std::string Frame(const ModbusFrameFields& f, ModbusWireForm form, uint16_t transaction = 1) {
  uint8_t frame[kModbusFrameBufferSize];
  const uint16_t length = BuildModbusFrame(f, form, transaction, frame);
  return HexOf(frame, length);
}

// Takes a whole RTU frame, CRC included, and converts it in one call from text offset 0. The
// string is sized beforehand because the converter writes into the caller's buffer; cutting it to
// the returned count makes a short result show up as a length mismatch.
std::string Ascii(const Bytes& rtu) {
  std::string text(ModbusAsciiLength(static_cast<uint16_t>(rtu.size())), '?');
  const uint32_t n = ModbusAsciiText(rtu.data(), static_cast<uint16_t>(rtu.size()), 0, text.data(),
                                     static_cast<uint32_t>(text.size()));
  text.resize(n);
  return text;
}

TEST(ModbusFraming, RequestFramesByteForByte) {
  const Bytes data = Hex("35 12 CD AB");  // registers 0x1235 and 0xABCD, low byte first
  struct Case {
    const char* name;
    uint16_t function;
    uint16_t start;
    uint16_t quantity;
    ModbusWireForm form;
    const char* frame;
  };
  // The MBAP length counts from the unit byte onwards. For 10 coils that is unit 1, function 1,
  // start 2, quantity 2, byte count 1 and two data bytes, hence 9. The same data bytes 35 12 go
  // out unchanged as coils but as 12 35 for a register, and the single coil is on because bit 0 of
  // 0x35 is set.
  const Case cases[] = {
      {"read 10 holding registers of unit 17, RTU", 3, 0, 10, ModbusWireForm::kRtu, "11 03 00 00 00 0A C7 5D"},
      {"the same over TCP: length field 6", 3, 0, 10, ModbusWireForm::kMbap, "00 07 00 00 00 06 11 03 00 00 00 0A"},
      {"coils", 1, 0x0100, 16, ModbusWireForm::kMbap, "00 07 00 00 00 06 11 01 01 00 00 10"},
      {"a set data bit sends 0xFF00", 5, 9, 1, ModbusWireForm::kMbap, "00 07 00 00 00 06 11 05 00 09 FF 00"},
      {"the first register of the data", 6, 1, 1, ModbusWireForm::kMbap, "00 07 00 00 00 06 11 06 00 01 12 35"},
      {"coils from the data bytes as they are", 15, 3, 10, ModbusWireForm::kMbap,
       "00 07 00 00 00 09 11 0F 00 03 00 0A 02 35 12"},
      {"registers high byte first", 16, 4, 2, ModbusWireForm::kRtu, "11 10 00 04 00 02 04 12 35 AB CD 0D 4F"},
      {"the runtime's own six-byte values", 101, 7, 0, ModbusWireForm::kMbap, "00 07 00 00 00 07 11 65 00 07 FF 01 00"},
      {"any other function goes alone", 17, 0, 0, ModbusWireForm::kRtu, "11 11 CD EC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusFrameFields f;
    f.unit = 17;
    f.function = c.function;
    f.start = c.start;
    f.quantity = c.quantity;
    f.data = data.data();
    // Function 101 needs a larger data area than the four shared bytes, so its size and its
    // pointer are switched together. The zeroed buffer is declared in the loop body because the
    // fields only point at it and it must outlive the call to Frame.
    f.data_size = c.function == 101 ? kModbusSixByteDataSize : static_cast<uint32_t>(data.size());
    Bytes six(kModbusSixByteDataSize);
    if (c.function == 101) f.data = six.data();
    EXPECT_EQ(Frame(f, c.form, 7), c.frame);
  }
  // Start is left unset, and the expected frame carries 00 00 for it, so this also relies on that
  // field defaulting to zero.
  ModbusFrameFields clear;
  clear.unit = 17;
  clear.function = 5;
  const uint8_t zero = 0xFE;  // only bit 0 counts
  clear.data = &zero;
  clear.data_size = 1;
  EXPECT_EQ(Frame(clear, ModbusWireForm::kRtu), "11 05 00 00 00 00 CF 5A");
}

// The two CRC bytes are dropped and one LRC byte takes their place. The LRC is the two's
// complement of the byte sum: 11 + 03 + 0A is 1E in hex, which gives E2.
TEST(ModbusFraming, AsciiFromTheRtuForm) {
  EXPECT_EQ(Ascii(Hex("11 03 00 00 00 0A C7 5D")), ":11030000000AE2\r\n");
  // Eight RTU bytes become seven, or 14 hex digits; the colon, CR and LF make 17.
  EXPECT_EQ(ModbusAsciiLength(8), 17u);
  // Resumed anywhere, the text is the same text.
  const Bytes rtu = Hex("11 03 00 00 00 0A C7 5D");
  // Offset 12 falls inside a byte: the colon is at 0 and the digits of six bytes fill 1 to 12, so
  // the text resumes with the second digit of 0A. The buffer has room for 8, yet only the 5
  // remaining characters are counted, and no terminator is relied on.
  char tail[8];
  ASSERT_EQ(ModbusAsciiText(rtu.data(), 8, 12, tail, sizeof tail), 5u);
  EXPECT_EQ(std::string(tail, 5), "AE2\r\n");
  EXPECT_EQ(ModbusLrc(Hex("11 03 00 00 00 0A").data(), 6), 0xE2);
}

TEST(ModbusFraming, TransactionIdsRunOneToTwoThousand) {
  // Starting from 0 yields 1, so a zeroed counter needs no special setup, and 0 itself is never
  // handed out.
  uint16_t id = 0;
  for (uint16_t expected = 1; expected <= 2000; ++expected) {
    id = NextModbusTransaction(id);
    ASSERT_EQ(id, expected);
  }
  // The loop leaves the id at 2000, the last one before the restart. In the next check a plain
  // 16-bit increment of 65535 would give 0, which is outside the range.
  EXPECT_EQ(NextModbusTransaction(id), 1);
  EXPECT_EQ(NextModbusTransaction(65535), 1);  // a record from elsewhere
}

TEST(ModbusFraming, RequestsThatCannotGoOut) {
  struct Case {
    uint16_t function;
    uint16_t quantity;
    uint32_t data_size;
    bool fits;
  };
  // Write data must cover the quantity: 16 coils need 2 bytes, 10 registers need 20. The 13 bytes
  // ahead of the data are the 7-byte MBAP header, function, start, quantity and byte count. 2009
  // coils round up to 252 bytes and are refused, while 2008 take 251 and pass. Function is 16 bits
  // wide here so that 0x103 can be tried; cut to a byte it would pass for function 3.
  const Case cases[] = {
      {3, 2000, 0, true},     // a read's reply is bounded on the way in
      {5, 1, 0, false},       // nothing to read the coil from
      {6, 1, 1, false},       {6, 1, 2, true},
      {15, 16, 1, false},     {15, 16, 2, true},
      {15, 2008, 251, true},  {15, 2009, 252, false},  // 13 + 252 bytes
      {16, 125, 250, true},   {16, 126, 252, false},   {16, 10, 19, false},
      {101, 0, 97, false},    {101, 0, 98, true},
      {0x103, 1, 2, false},  // no function byte holds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.function) + " x" + std::to_string(c.quantity) + " in " + std::to_string(c.data_size));
    EXPECT_EQ(ModbusRequestFits(c.function, c.quantity, c.data_size), c.fits);
    // The extra byte keeps the pointer valid when the size is 0, so a refusal has to come from the
    // declared size and not from a null pointer.
    Bytes data(c.data_size + 1);
    ModbusFrameFields f;
    f.function = c.function;
    f.quantity = c.quantity;
    f.data = data.data();
    f.data_size = c.data_size;
    uint8_t frame[kModbusFrameBufferSize];
    const uint16_t length = BuildModbusFrame(f, ModbusWireForm::kMbap, 1, frame);
    // The check and the builder must agree: a request that the check refuses has to build to
    // length 0, and one it accepts to a real frame.
    EXPECT_EQ(length != 0, c.fits);
    EXPECT_LE(length, kModbusFrameBufferSize);
  }
}

// The last argument selects the one-byte LRC in place of the two-byte CRC. A read of 20 data bytes
// takes 3 + 20 + 2 = 25, or 24 with an LRC. Write echoes have a fixed size, so the 99 is ignored,
// and an exception is unit, function, code and checksum. Zero means that no length is given for
// the function, as for 17.
TEST(ModbusFraming, SerialReplyLengths) {
  EXPECT_EQ(ModbusSerialReplyLength(3, 20, false), 25);
  EXPECT_EQ(ModbusSerialReplyLength(3, 20, true), 24);
  EXPECT_EQ(ModbusSerialReplyLength(16, 99, false), 8);
  EXPECT_EQ(ModbusSerialReplyLength(5, 0, true), 7);
  EXPECT_EQ(ModbusSerialReplyLength(0x83, 2, false), 5);
  EXPECT_EQ(ModbusSerialReplyLength(0x83, 2, true), 4);
  EXPECT_EQ(ModbusSerialReplyLength(101, 0, false), 0);  // never on a serial line
  EXPECT_EQ(ModbusSerialReplyLength(17, 3, false), 0);
}

TEST(ModbusFraming, JudgingReplies) {
  struct Case {
    const char* name;
    ModbusWireForm form;
    uint8_t function;
    const char* reply;
    uint32_t data_size;
    uint16_t error;
    const char* data;  // the data area afterwards, from "AA AA ..."
  };
  // Error 0 accepts the reply, a non-zero exception code is passed on as it is, 129 marks a
  // checksum that is wrong or missing, and 130 a reply that does not answer the request. Stored
  // data is bounded by the byte count, the bytes received and the size of the data area: a count
  // of F0 with two bytes present stores one register. The ASCII cases are given as bytes, already
  // turned back from text, with the LRC last.
  const Case cases[] = {
      {"registers turned low byte first", ModbusWireForm::kRtu, 3, "11 03 04 00 01 00 02 3B F3", 4, 0,
       "01 00 02 00"},
      {"six registers into eight bytes fill four", ModbusWireForm::kMbap, 3,
       "00 01 00 00 00 0F 11 03 0C 00 01 00 02 00 03 00 04 00 05 00 06", 8, 0, "01 00 02 00 03 00 04 00"},
      {"a byte count beyond the bytes received", ModbusWireForm::kMbap, 4, "00 01 00 00 00 05 11 04 F0 12 34", 8,
       0, "34 12 AA AA AA AA AA AA"},
      {"coils as they come", ModbusWireForm::kMbap, 1, "00 01 00 00 00 05 11 01 02 05 81", 2, 0, "05 81"},
      {"exception 0x83 0x02 gives error 2", ModbusWireForm::kMbap, 3, "00 01 00 00 00 03 11 83 02", 4, 2,
       "AA AA AA AA"},
      {"an exception code of 0", ModbusWireForm::kMbap, 3, "00 01 00 00 00 03 11 83 00", 4, 130, "AA AA AA AA"},
      {"a reply for function 4 to a request for 3", ModbusWireForm::kMbap, 3, "00 01 00 00 00 05 11 04 02 00 01",
       4, 130, "AA AA AA AA"},
      {"another unit's reply", ModbusWireForm::kMbap, 3, "00 01 00 00 00 05 12 03 02 00 01", 4, 130,
       "AA AA AA AA"},
      {"a CRC that does not match", ModbusWireForm::kRtu, 3, "11 03 04 00 01 00 02 3B F4", 4, 129, "AA AA AA AA"},
      {"too short for a CRC", ModbusWireForm::kRtu, 3, "11", 4, 129, "AA AA AA AA"},
      {"an MBAP header alone", ModbusWireForm::kMbap, 3, "00 01 00 00 00 00", 4, 130, "AA AA AA AA"},
      {"ASCII with its LRC", ModbusWireForm::kAscii, 6, "11 06 00 01 00 03 E5", 2, 0, "AA AA"},
      {"ASCII with a wrong LRC", ModbusWireForm::kAscii, 6, "11 06 00 01 00 03 E6", 2, 129, "AA AA"},
      {"a write's echo stores nothing", ModbusWireForm::kMbap, 16, "00 01 00 00 00 06 11 10 00 00 00 02", 4, 0,
       "AA AA AA AA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = Hex(c.reply);
    // The AA fill shows which bytes were written. Comparing the whole area afterwards also catches
    // a rejected reply that stored something before it was refused.
    Bytes data(c.data_size, 0xAA);
    const ModbusReplyVerdict verdict = JudgeModbusReply(reply.data(), static_cast<uint32_t>(reply.size()), c.form, 17,
                                                        c.function, data.data(), c.data_size);
    EXPECT_EQ(verdict.error, c.error);
    EXPECT_EQ(HexOf(data.data(), data.size()), c.data);
  }
}

// Nine bytes precede the values: six of MBAP, then unit, function and one more. The length field
// 0x63 is 99, that is 3 plus 16 values of 6 bytes.
TEST(ModbusFraming, SixByteValuesStoredLeastSignificantFirst) {
  Bytes reply = Hex("00 01 00 00 00 63 11 65 00");
  for (int k = 0; k < 16; ++k) {
    // Each value has 80 as its first byte and its own index as its last, so both the byte reversal
    // and the position of a value can be read from the stored data.
    for (int j = 0; j < 6; ++j) reply.push_back(static_cast<uint8_t>(j == 5 ? k : j == 0 ? 0x80 : 0));
  }
  Bytes data(kModbusSixByteDataSize, 0xAA);
  const ModbusReplyVerdict verdict = JudgeModbusReply(reply.data(), static_cast<uint32_t>(reply.size()),
                                                      ModbusWireForm::kMbap, 17, 101, data.data(), data.size());
  EXPECT_EQ(verdict.error, 0);
  EXPECT_TRUE(verdict.six_byte_values);
  // Values start at offset 2 and the first two bytes stay untouched. Value k lies at 2 + 6k, which
  // puts the last one, index 15, at 92.
  EXPECT_EQ(HexOf(data.data(), 14), "AA AA 00 00 00 00 00 80 01 00 00 00 00 80");
  EXPECT_EQ(HexOf(data.data() + 92, 6), "0F 00 00 00 00 80");
  // A short reply stores the values it holds, no more.
  Bytes cut(reply.begin(), reply.begin() + 9 + 6 * 2 + 3);
  // The cut reply holds two whole values and half of a third, while its length field still claims
  // 99. The third would start at 2 + 2 * 6 = 14, so those six bytes must keep their fill: a
  // partial value is not stored.
  Bytes small(kModbusSixByteDataSize, 0xAA);
  JudgeModbusReply(cut.data(), static_cast<uint32_t>(cut.size()), ModbusWireForm::kMbap, 17, 101, small.data(),
                   small.size());
  EXPECT_EQ(HexOf(small.data() + 14, 6), "AA AA AA AA AA AA");
}

}  // namespace
}  // namespace velmora
