#pragma once
// Standard functions on REAL and LREAL values. None of them fails or posts an
// error: a domain problem gives a fixed substitute value, so the application
// keeps running with a defined result. The REAL functions compute in double
// precision and narrow the result, except the absolute value and scaling.
// The angle functions honour the application's degree mode.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Substitutes for results outside the domain.
inline constexpr float kRealSubstitute = 1.0E37f;
inline constexpr double kLrealSubstitute = 1.0E307;
inline constexpr double kSmallestMagnitude = 1.0E-307;

uint8_t StdAbsReal(Vmdb* vmdb, const uint16_t* operands);        // 1
uint8_t StdArcCosReal(Vmdb* vmdb, const uint16_t* operands);     // 2
uint8_t StdArcSinReal(Vmdb* vmdb, const uint16_t* operands);     // 3
uint8_t StdArcTanReal(Vmdb* vmdb, const uint16_t* operands);     // 4
uint8_t StdCosReal(Vmdb* vmdb, const uint16_t* operands);        // 5
uint8_t StdPowerIntReal(Vmdb* vmdb, const uint16_t* operands);   // 6
uint8_t StdLog10Real(Vmdb* vmdb, const uint16_t* operands);      // 7
uint8_t StdSinReal(Vmdb* vmdb, const uint16_t* operands);        // 8
uint8_t StdSqrtReal(Vmdb* vmdb, const uint16_t* operands);       // 9
uint8_t StdTanReal(Vmdb* vmdb, const uint16_t* operands);        // 10
uint8_t StdTruncReal(Vmdb* vmdb, const uint16_t* operands);      // 11
uint8_t StdPowerReal(Vmdb* vmdb, const uint16_t* operands);      // 12
uint8_t StdSetDegreeMode(Vmdb* vmdb, const uint16_t* operands);  // 91
uint8_t StdArcTan2Real(Vmdb* vmdb, const uint16_t* operands);    // 92
uint8_t StdCosLreal(Vmdb* vmdb, const uint16_t* operands);       // 106
uint8_t StdSinLreal(Vmdb* vmdb, const uint16_t* operands);       // 107
uint8_t StdTanLreal(Vmdb* vmdb, const uint16_t* operands);       // 108
uint8_t StdArcCosLreal(Vmdb* vmdb, const uint16_t* operands);    // 109
uint8_t StdArcSinLreal(Vmdb* vmdb, const uint16_t* operands);    // 110
uint8_t StdArcTanLreal(Vmdb* vmdb, const uint16_t* operands);    // 111
uint8_t StdArcTan2Lreal(Vmdb* vmdb, const uint16_t* operands);   // 112
uint8_t StdPowerLreal(Vmdb* vmdb, const uint16_t* operands);     // 114
uint8_t StdSqrtLreal(Vmdb* vmdb, const uint16_t* operands);      // 115
uint8_t StdAbsLreal(Vmdb* vmdb, const uint16_t* operands);       // 116
uint8_t StdTruncLreal(Vmdb* vmdb, const uint16_t* operands);     // 117
uint8_t StdModReal(Vmdb* vmdb, const uint16_t* operands);        // 132
uint8_t StdModLreal(Vmdb* vmdb, const uint16_t* operands);       // 133
uint8_t StdScaleReal(Vmdb* vmdb, const uint16_t* operands);      // 157
uint8_t StdLnReal(Vmdb* vmdb, const uint16_t* operands);         // 200
uint8_t StdExpReal(Vmdb* vmdb, const uint16_t* operands);        // 201
uint8_t StdLnLreal(Vmdb* vmdb, const uint16_t* operands);        // 202
uint8_t StdExpLreal(Vmdb* vmdb, const uint16_t* operands);       // 203
uint8_t StdLog10Lreal(Vmdb* vmdb, const uint16_t* operands);     // 204

// x to the integer power n by repeated multiplication (n > 0) or division
// (n < 0), held within +-1.0E307 and away from +-1.0E-307. Arguments that
// would keep the loop going without changing the magnitude (|x| = 1, x = 0,
// a product that has settled at 0 or infinity) give the loop's result
// without running it.
double PowerByRepetition(double x, int32_t n);

}  // namespace velmora
