/*
 * Declares the handlers that CallStandardFunction reaches by number when application code works on
 * raw bits. They share one signature so that each fits a StdFunctionHandler slot: the operand list
 * starts with the index of the result variable, and the arguments follow. Unlike the date and file
 * families, this one has no row table in its header. Its rows stand in the function table's own
 * list, so a new function needs a declaration here and a row there.
 */
#pragma once
// Standard functions on the raw bits of the 8-, 16-, 32- and 64-bit tables:
// logic, rotations and shifts per width, splitting and joining bytes and
// words, eight BOOLs into a byte, one bit of any integer variable, and byte
// order. None of them fails.
#include <cstdint>

namespace velmora {

// A declaration is enough, since the handlers take the block by pointer; including this header
// does not pull in the block's layout.
struct Vmdb;

// The number behind each declaration is a note for the reader. The row in the function table
// decides which handler a call reaches, so the two must be changed together. Numbers missing from
// this run, such as 21 to 26, 29 and 32, belong to DINT functions.
uint8_t StdAndDword(Vmdb* vmdb, const uint16_t* operands);     // 20
uint8_t StdNotDword(Vmdb* vmdb, const uint16_t* operands);     // 27
uint8_t StdOrDword(Vmdb* vmdb, const uint16_t* operands);      // 28
uint8_t StdRolDword(Vmdb* vmdb, const uint16_t* operands);     // 30
uint8_t StdRorDword(Vmdb* vmdb, const uint16_t* operands);     // 31
uint8_t StdShlDword(Vmdb* vmdb, const uint16_t* operands);     // 33
uint8_t StdShrDword(Vmdb* vmdb, const uint16_t* operands);     // 34
uint8_t StdXorDword(Vmdb* vmdb, const uint16_t* operands);     // 35
uint8_t StdRolWord(Vmdb* vmdb, const uint16_t* operands);      // 81
uint8_t StdRorWord(Vmdb* vmdb, const uint16_t* operands);      // 82
uint8_t StdShlWord(Vmdb* vmdb, const uint16_t* operands);      // 83
uint8_t StdShrWord(Vmdb* vmdb, const uint16_t* operands);      // 84
uint8_t StdRolByte(Vmdb* vmdb, const uint16_t* operands);      // 85
uint8_t StdRorByte(Vmdb* vmdb, const uint16_t* operands);      // 86
uint8_t StdShlByte(Vmdb* vmdb, const uint16_t* operands);      // 87
uint8_t StdShrByte(Vmdb* vmdb, const uint16_t* operands);      // 88
uint8_t StdAndWord(Vmdb* vmdb, const uint16_t* operands);      // 96
uint8_t StdOrWord(Vmdb* vmdb, const uint16_t* operands);       // 97
uint8_t StdXorWord(Vmdb* vmdb, const uint16_t* operands);      // 98
uint8_t StdNotWord(Vmdb* vmdb, const uint16_t* operands);      // 99
uint8_t StdAndByte(Vmdb* vmdb, const uint16_t* operands);      // 100
uint8_t StdOrByte(Vmdb* vmdb, const uint16_t* operands);       // 101
uint8_t StdXorByte(Vmdb* vmdb, const uint16_t* operands);      // 102
uint8_t StdNotByte(Vmdb* vmdb, const uint16_t* operands);      // 103
uint8_t StdLowByte(Vmdb* vmdb, const uint16_t* operands);      // 162
uint8_t StdHighByte(Vmdb* vmdb, const uint16_t* operands);     // 163
uint8_t StdLowWord(Vmdb* vmdb, const uint16_t* operands);      // 164
uint8_t StdHighWord(Vmdb* vmdb, const uint16_t* operands);     // 165
uint8_t StdMakeWord(Vmdb* vmdb, const uint16_t* operands);     // 166
uint8_t StdMakeDword(Vmdb* vmdb, const uint16_t* operands);    // 167
uint8_t StdBoolsToByte(Vmdb* vmdb, const uint16_t* operands);  // 168
uint8_t StdSetBit(Vmdb* vmdb, const uint16_t* operands);       // 169
uint8_t StdTestBit(Vmdb* vmdb, const uint16_t* operands);      // 170
uint8_t StdRolLword(Vmdb* vmdb, const uint16_t* operands);     // 206
uint8_t StdRorLword(Vmdb* vmdb, const uint16_t* operands);     // 207
uint8_t StdShlLword(Vmdb* vmdb, const uint16_t* operands);     // 208
uint8_t StdShrLword(Vmdb* vmdb, const uint16_t* operands);     // 209
uint8_t StdAndLword(Vmdb* vmdb, const uint16_t* operands);     // 210
uint8_t StdOrLword(Vmdb* vmdb, const uint16_t* operands);      // 211
uint8_t StdXorLword(Vmdb* vmdb, const uint16_t* operands);     // 212
uint8_t StdNotLword(Vmdb* vmdb, const uint16_t* operands);     // 213
uint8_t StdSwapBytes(Vmdb* vmdb, const uint16_t* operands);    // 219

}  // namespace velmora
