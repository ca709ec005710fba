/*
 * Computes the floating-point functions for REAL and LREAL operands. A handler reads its
 * arguments, passes them to a helper shared by both widths and stores the result through a Put
 * function, which returns 1. Most REAL functions therefore calculate in double and round once at
 * the end. Arguments outside a function's domain give a fixed substitute from the helpers. Angles
 * depend on the degree flag in the VMDB status, which StdSetDegreeMode changes and the
 * trigonometric handlers read on each call.
 */
#include "vm/std_math_real.h"

#include <cmath>

#include "foundation/vmdb.h"
#include "vm/std_function_table.h"

namespace velmora {
namespace {

// The same factor in three forms, because each path rounds in its own way. Merging them would
// change the last digits of results.
constexpr float kDegreesPerRadianReal = 57.29578f;
constexpr double kDegreesPerRadianRealWide = 57.29578;
constexpr double kDegreesPerRadianLreal = 57.29577951308;

bool DegreeMode(Vmdb* vmdb) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  // Without a status block, angles are in radians.
  return status != nullptr && (status->flags & kStatusDegrees) != 0;
}

// Operand words: 0 result, 1 the first argument, 2 the second, ...
float RealArg(Vmdb* vmdb, const uint16_t* operands, int k) { return StdReadReal(vmdb, operands[k]); }
double LrealArg(Vmdb* vmdb, const uint16_t* operands, int k) { return StdReadLreal(vmdb, operands[k]); }

uint8_t PutReal(Vmdb* vmdb, const uint16_t* operands, double value) {
  // The only narrowing step for most REAL functions; rounding earlier could change the last digit.
  StdWriteReal(vmdb, operands[0], static_cast<float>(value));
  return 1;
}

uint8_t PutLreal(Vmdb* vmdb, const uint16_t* operands, double value) {
  StdWriteLreal(vmdb, operands[0], value);
  return 1;
}

double Tangent(double argument, double substitute) {
  const double k = std::cos(argument);
  // Near a pole, such as 90 degrees, the cosine is almost 0 and the tangent would be huge with a
  // sign set by rounding, so the caller's substitute is returned.
  if (k > -kSmallestMagnitude && k < kSmallestMagnitude) return substitute;
  return std::tan(argument);
}

// Outside -1 to 1 the library would give NaN; 0 is returned instead. A NaN argument fails both
// comparisons and still comes out as NaN.
double ArcCos(double x) { return x < -1.0 || x > 1.0 ? 0.0 : std::acos(x); }
double ArcSin(double x) { return x < -1.0 || x > 1.0 ? 0.0 : std::asin(x); }
double ArcTan2(double y, double x) { return x == 0.0 && y == 0.0 ? 0.0 : std::atan2(y, x); }

// The degree value of a REAL function comes from the radian value as REAL.
uint8_t PutRealAngle(Vmdb* vmdb, const uint16_t* operands, double radians) {
  // The cast drops the extra digits before the factor is applied, so a degree result is rounded
  // twice: once as radians and once in PutReal.
  double result = static_cast<float>(radians);
  if (DegreeMode(vmdb)) result *= kDegreesPerRadianRealWide;
  return PutReal(vmdb, operands, result);
}

uint8_t PutLrealAngle(Vmdb* vmdb, const uint16_t* operands, double radians) {
  return PutLreal(vmdb, operands, DegreeMode(vmdb) ? radians * kDegreesPerRadianLreal : radians);
}

// REAL cosine and sine convert degrees in single precision.
double RealAngleArg(Vmdb* vmdb, const uint16_t* operands) {
  float x = RealArg(vmdb, operands, 1);
  if (DegreeMode(vmdb)) x /= kDegreesPerRadianReal;
  return x;
}

double LrealAngleArg(Vmdb* vmdb, const uint16_t* operands) {
  double x = LrealArg(vmdb, operands, 1);
  if (DegreeMode(vmdb)) x /= kDegreesPerRadianLreal;
  return x;
}

// Rounds towards zero: 2.7 gives 2 and -2.7 gives -2.
double Truncate(double x) { return x >= 0 ? std::floor(x) : std::ceil(x); }
// The library defines 0 to the power 0 as 1; here it is 0.
double Power(double x, double y) { return x == 0.0 && y == 0.0 ? 0.0 : std::pow(x, y); }
// fmod keeps the sign of x, so -7 and 3 give -1, the same value that marks a divisor of 0 or
// below.
double Remainder(double x, double y) { return y <= 0.0 ? -1.0 : std::fmod(x, y); }
double SquareRoot(double x) { return x <= 0.0 ? 0.0 : std::sqrt(x); }
// Zero and negative arguments both give the negated substitute of the caller's width, and the
// library is not asked.
double Logarithm(double x, double substitute, double (*log)(double)) { return x <= 0.0 ? -substitute : log(x); }
// Gives the overloaded library function one plain address to pass to Logarithm.
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }

// The sign of u after `steps` more multiplications or divisions by v, once
// only the sign can still change.
double SettledSign(double u, double v, int64_t steps) { return std::signbit(v) && steps % 2 != 0 ? -u : u; }

}  // namespace

// Raises x to a whole power by n separate multiplications, or by divisions for a negative n: 2 and
// 3 give 8, 2 and -2 give 0.25. An exponent of 0 gives 1 even for x = 0, unlike Power. The early
// exits keep a huge exponent from costing billions of steps.
double PowerByRepetition(double x, int32_t n) {
  const double v = x;
  double u = 1.0;
  if (n > 0) {
    for (int64_t left = n; left > 0; --left) {
      // Written as a negation so that NaN, which fails both comparisons, leaves the loop as well.
      if (!(u > -kLrealSubstitute && u < kLrealSubstitute)) break;
      const double next = u * v;
      if (std::fabs(next) == std::fabs(u)) {
        // The magnitude has stopped changing, as for x = 0, 1 or -1. With x = -1 and n =
        // 2000000000 the first product is -1, 1999999999 steps are left, and the odd count turns
        // it into 1.
        u = SettledSign(next, v, left - 1);
        break;
      }
      u = next;
    }
    // The loop may end one step past the limit; the result is brought back to it with its sign
    // kept.
    if (u > kLrealSubstitute) u = kLrealSubstitute;
    if (u < -kLrealSubstitute) u = -kLrealSubstitute;
  } else if (n < 0) {
    // The first division would be by zero, so the substitute is returned at once.
    if (v == 0.0) return kLrealSubstitute;
    // Widened before negating, because the lowest DINT has no positive counterpart in 32 bits.
    for (int64_t left = -int64_t{n}; left > 0; --left) {
      if (u >= -kSmallestMagnitude && u <= kSmallestMagnitude) break;
      const double next = u / v;
      // NaN fails the comparisons here and above, so without this exit the loop would run its full
      // count.
      if (std::isnan(next)) return next;  // every further division keeps it
      if (std::fabs(next) == std::fabs(u)) {
        u = SettledSign(next, v, left - 1);
        break;
      }
      u = next;
    }
    // A tiny result is lifted to the smallest magnitude and keeps its sign; an exact 0, as from an
    // infinite x, stays 0.
    if (u > 0.0 && u < kSmallestMagnitude) u = kSmallestMagnitude;
    if (u < 0.0 && u > -kSmallestMagnitude) u = -kSmallestMagnitude;
  }
  return u;
}

uint8_t StdAbsReal(Vmdb* vmdb, const uint16_t* operands) {
  const float x = RealArg(vmdb, operands, 1);
  // Negative zero passes the test and keeps its sign.
  StdWriteReal(vmdb, operands[0], x >= 0 ? x : -x);
  return 1;
}

uint8_t StdAbsLreal(Vmdb* vmdb, const uint16_t* operands) {
  const double x = LrealArg(vmdb, operands, 1);
  return PutLreal(vmdb, operands, x >= 0 ? x : -x);
}

uint8_t StdSqrtReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, SquareRoot(RealArg(vmdb, operands, 1)));
}
uint8_t StdSqrtLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, SquareRoot(LrealArg(vmdb, operands, 1)));
}

uint8_t StdLog10Real(Vmdb* vmdb, const uint16_t* operands) {
  // Each width passes its own substitute, so the same bad argument gives different values for REAL
  // and LREAL.
  return PutReal(vmdb, operands, Logarithm(RealArg(vmdb, operands, 1), kRealSubstitute, Log10));
}
uint8_t StdLog10Lreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, Logarithm(LrealArg(vmdb, operands, 1), kLrealSubstitute, Log10));
}
uint8_t StdLnReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, Logarithm(RealArg(vmdb, operands, 1), kRealSubstitute, Ln));
}
uint8_t StdLnLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, Logarithm(LrealArg(vmdb, operands, 1), kLrealSubstitute, Ln));
}

uint8_t StdExpReal(Vmdb* vmdb, const uint16_t* operands) {
  // The braces widen the argument, so the double version of exp runs and PutReal does the
  // rounding.
  return PutReal(vmdb, operands, std::exp(double{RealArg(vmdb, operands, 1)}));
}
uint8_t StdExpLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, std::exp(LrealArg(vmdb, operands, 1)));
}

uint8_t StdTruncReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, Truncate(RealArg(vmdb, operands, 1)));
}
uint8_t StdTruncLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, Truncate(LrealArg(vmdb, operands, 1)));
}

uint8_t StdPowerReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, Power(RealArg(vmdb, operands, 1), RealArg(vmdb, operands, 2)));
}
uint8_t StdPowerLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, Power(LrealArg(vmdb, operands, 1), LrealArg(vmdb, operands, 2)));
}

uint8_t StdPowerIntReal(Vmdb* vmdb, const uint16_t* operands) {
  // The steps run in double, and only the final value is rounded to REAL.
  return PutReal(vmdb, operands, PowerByRepetition(RealArg(vmdb, operands, 1), StdReadDint(vmdb, operands[2])));
}

uint8_t StdModReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, Remainder(RealArg(vmdb, operands, 1), RealArg(vmdb, operands, 2)));
}
uint8_t StdModLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, Remainder(LrealArg(vmdb, operands, 1), LrealArg(vmdb, operands, 2)));
}

uint8_t StdCosReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, std::cos(RealAngleArg(vmdb, operands)));
}
uint8_t StdSinReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutReal(vmdb, operands, std::sin(RealAngleArg(vmdb, operands)));
}

// Unlike cosine and sine, the REAL tangent converts degrees in double precision.
uint8_t StdTanReal(Vmdb* vmdb, const uint16_t* operands) {
  double x = RealArg(vmdb, operands, 1);
  if (DegreeMode(vmdb)) x /= kDegreesPerRadianRealWide;
  return PutReal(vmdb, operands, Tangent(x, kRealSubstitute));
}

uint8_t StdCosLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, std::cos(LrealAngleArg(vmdb, operands)));
}
uint8_t StdSinLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLreal(vmdb, operands, std::sin(LrealAngleArg(vmdb, operands)));
}
uint8_t StdTanLreal(Vmdb* vmdb, const uint16_t* operands) {
  // Shares the pole test with the REAL version, but the conversion from degrees uses the LREAL
  // factor.
  return PutLreal(vmdb, operands, Tangent(LrealAngleArg(vmdb, operands), kLrealSubstitute));
}

uint8_t StdArcCosReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutRealAngle(vmdb, operands, ArcCos(RealArg(vmdb, operands, 1)));
}
uint8_t StdArcSinReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutRealAngle(vmdb, operands, ArcSin(RealArg(vmdb, operands, 1)));
}
uint8_t StdArcTanReal(Vmdb* vmdb, const uint16_t* operands) {
  return PutRealAngle(vmdb, operands, std::atan(double{RealArg(vmdb, operands, 1)}));
}
uint8_t StdArcTan2Real(Vmdb* vmdb, const uint16_t* operands) {
  // The first operand is y and the second x, as in atan2; both zero gives 0.
  return PutRealAngle(vmdb, operands, ArcTan2(RealArg(vmdb, operands, 1), RealArg(vmdb, operands, 2)));
}

uint8_t StdArcCosLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLrealAngle(vmdb, operands, ArcCos(LrealArg(vmdb, operands, 1)));
}
uint8_t StdArcSinLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLrealAngle(vmdb, operands, ArcSin(LrealArg(vmdb, operands, 1)));
}
uint8_t StdArcTanLreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLrealAngle(vmdb, operands, std::atan(LrealArg(vmdb, operands, 1)));
}
uint8_t StdArcTan2Lreal(Vmdb* vmdb, const uint16_t* operands) {
  return PutLrealAngle(vmdb, operands, ArcTan2(LrealArg(vmdb, operands, 1), LrealArg(vmdb, operands, 2)));
}

// Single precision with two separate divisions, so that results round the
// same way on every controller.
uint8_t StdScaleReal(Vmdb* vmdb, const uint16_t* operands) {
  const float x = RealArg(vmdb, operands, 1);
  const float x1 = RealArg(vmdb, operands, 2);
  const float x2 = RealArg(vmdb, operands, 3);
  const float y1 = RealArg(vmdb, operands, 4);
  const float y2 = RealArg(vmdb, operands, 5);
  float result;
  // An empty or reversed input range hands x back unchanged; this also keeps a zero span out of
  // the divisions below.
  if (x1 >= x2) {
    result = x;
  } else if (x < x1) {
    result = y1;
  } else if (x > x2) {
    result = y2;
  } else {
    const float span = x2 - x1;
    // Maps x1..x2 to y1..y2 as an offset plus a slope term. For x = 15, the range 10..20 and the
    // outputs 0..100 this is -1000 / 10 + 15 * 100 / 10 = 50. Rearranging the terms would round
    // differently.
    result = (y1 * x2 - y2 * x1) / span + x * (y2 - y1) / span;
  }
  StdWriteReal(vmdb, operands[0], result);
  return 1;
}

uint8_t StdSetDegreeMode(Vmdb* vmdb, const uint16_t* operands) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return 1;
  // Taken before the flag changes, because the result is the former mode; an application can pass
  // it back later to restore that mode.
  const bool was_on = (status->flags & kStatusDegrees) != 0;
  if (StdRead8(vmdb, operands[1]) != 0) {
    status->flags |= kStatusDegrees;
  } else {
    // The complement is computed as int, so it is cast back to the 16 bits of the mask; the other
    // status flags keep their values.
    status->flags &= static_cast<uint16_t>(~kStatusDegrees);
  }
  StdWrite8(vmdb, operands[0], was_on ? 1 : 0);
  return 1;
}

}  // namespace velmora
