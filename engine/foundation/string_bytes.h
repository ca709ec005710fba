#pragma once
// STRING values seen as bytes: hexadecimal text, the CRC-16 of the serial
// workbench frames and Modbus RTU, and copies between a STRING and an integer
// array variable (named by its variable index, element count from the caller).
#include <cstdint>

namespace velmora {

struct Vmdb;

// The hexadecimal digits at the start of the value, kept to 32 bits (higher
// digits shift out); the first other character ends the walk.
uint32_t HexTextToInt(Vmdb* vmdb, uint16_t index);
// Upper-case digits, an even count of at least two ("05", "0123"); a target
// shorter than 8 characters becomes the empty value.
uint16_t IntToHexText(Vmdb* vmdb, uint16_t index, uint32_t value);

// Start 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t BytesCrc16(const void* bytes, uint16_t count);
uint16_t StringCrc16(Vmdb* vmdb, uint16_t index);

// Each returns the number of elements copied (BytesToString the new length).
// Characters are packed earliest-first into the lowest byte; the counts `n` are
// compared unsigned. An array whose elements would leave the block is not touched.
uint16_t StringToBytes(Vmdb* vmdb, uint16_t string, uint16_t array, uint16_t count);
uint16_t BytesToString(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t n);
uint16_t StringToWords(Vmdb* vmdb, uint16_t string, uint16_t array, uint16_t count);
uint16_t WordsToString(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t n);
uint16_t StringToDwords(Vmdb* vmdb, uint16_t string, uint16_t array, uint16_t count);
uint16_t DwordsToString(Vmdb* vmdb, uint16_t array, uint16_t count, uint16_t string, uint32_t n);

}  // namespace velmora
