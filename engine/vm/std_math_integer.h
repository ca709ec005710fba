#pragma once
// Standard functions on DINT values that the instruction set has no opcode
// for: maximum, minimum, limit, remainder, odd test, a pseudo-random number,
// selection and packed BCD. Signed 32-bit arithmetic; none fails or posts an
// error.
#include <cstdint>

namespace velmora {

struct Vmdb;

uint8_t StdLimitDint(Vmdb* vmdb, const uint16_t* operands);  // 21
uint8_t StdMaxDint(Vmdb* vmdb, const uint16_t* operands);    // 22
uint8_t StdMinDint(Vmdb* vmdb, const uint16_t* operands);    // 23
uint8_t StdModDint(Vmdb* vmdb, const uint16_t* operands);    // 24
uint8_t StdMux4Dint(Vmdb* vmdb, const uint16_t* operands);   // 25
uint8_t StdMux8Dint(Vmdb* vmdb, const uint16_t* operands);   // 26
uint8_t StdRandom(Vmdb* vmdb, const uint16_t* operands);     // 29
uint8_t StdSelDint(Vmdb* vmdb, const uint16_t* operands);    // 32
uint8_t StdOddDint(Vmdb* vmdb, const uint16_t* operands);    // 36
uint8_t StdDintToBcd(Vmdb* vmdb, const uint16_t* operands);  // 78
uint8_t StdBcdToDint(Vmdb* vmdb, const uint16_t* operands);  // 79

// The runtime's 15-bit pseudo-random sequence: 0 .. 32767, the same sequence
// after every start of the program (it is never seeded).
uint16_t NextRandom15();
// Back to the state the program starts with.
void ResetRandom15();

int32_t DintToBcd(int32_t v);
int32_t BcdToDint(int32_t v);

}  // namespace velmora
