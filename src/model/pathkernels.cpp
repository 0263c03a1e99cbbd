#include "model/pathkernels.hpp"

#include <bit>
#include <cmath>

namespace kestrum::kernels {

namespace {

// ThreadSanitizer instruments the clones' resolver too, and the loader runs
// it before any call into the runtime can be made: that build keeps the
// default version alone.
#if defined(__SANITIZE_THREAD__)
#define KESTRUM_CLONES
#else
#define KESTRUM_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// exp(x) = 2^k exp(r), |r| <= ln2 / 2, with ln 2 in two parts so that k ln 2
// is exact; a Taylor polynomial of degree 13 leaves a truncation error far
// below rounding on that range. Below -708 the result is 0 (the subnormal
// range is not needed by the states), above 709 infinity.
inline double exp_inline(double x) {
  constexpr double kShift = 0x1.8p52;  // rounds to an integer held in the low bits
  const double c = x < -708.0 ? -708.0 : (x > 709.0 ? 709.0 : x);
  double kd = c * 0x1.71547652b82fep0 + kShift;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(kd);
  kd -= kShift;
  const double r = (c - kd * 0x1.62e42fee00000p-1) - kd * 0x1.a39ef35793c76p-33;
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const std::uint64_t k = bits - 0x4338000000000000ULL;
  const double out = p * std::bit_cast<double>((k + 1023) << 52);
  const double clamped = x < -708.0 ? 0.0 : (x > 709.0 ? HUGE_VAL : out);
  return x != x ? x : clamped;
}

// ln x for a positive normal x: x = 2^k m with m in [sqrt(1/2), sqrt(2)),
// ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172, by its series to s^23.
inline double log_inline(double x) {
  constexpr std::uint64_t kOffset = 0x3fe6a09e667f3bcdULL;  // the bits of sqrt(1/2)
  const std::uint64_t ix = std::bit_cast<std::uint64_t>(x) + (0x3ff0000000000000ULL - kOffset);
  // k as a double without an integer conversion instruction: the exponent
  // field placed in the low bits of 2^52.
  const double k = std::bit_cast<double>(0x4330000000000000ULL | (ix >> 52)) - (0x1p52 + 1023.0);
  const double m = std::bit_cast<double>((ix & 0x000fffffffffffffULL) + kOffset);
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  double p = 1.0 / 23.0;
  p = p * z + 1.0 / 21.0;
  p = p * z + 1.0 / 19.0;
  p = p * z + 1.0 / 17.0;
  p = p * z + 1.0 / 15.0;
  p = p * z + 1.0 / 13.0;
  p = p * z + 1.0 / 11.0;
  p = p * z + 1.0 / 9.0;
  p = p * z + 1.0 / 7.0;
  p = p * z + 1.0 / 5.0;
  p = p * z + 1.0 / 3.0;
  // ln(1 + f) = f - f^2/2 + s (f^2/2 + R): the large terms stay exact.
  const double half_square = 0.5 * f * f;
  const double r = 2.0 * z * p;
  return k * 0x1.62e42fee00000p-1 + (f - (half_square - (s * (half_square + r) + k * 0x1.a39ef35793c76p-33)));
}

}  // namespace

KESTRUM_CLONES void normals(const std::uint64_t* words, std::size_t pairs, double* out) {
  constexpr double kShift = 0x1.8p52;
  for (std::size_t i = 0; i < pairs; ++i) {
    // The top 52 bits as an integer v, placed in the mantissa of 2^52 and
    // taken out again (no integer conversion instruction needed): u1 = (v + 1)
    // / 2^52 in (0, 1], u2 = v / 2^52 in [0, 1).
    const double v1 = std::bit_cast<double>(0x4330000000000000ULL | ((words[2 * i] >> 12) + 1)) - 0x1p52;
    const double v2 = std::bit_cast<double>(0x4330000000000000ULL | (words[2 * i + 1] >> 12)) - 0x1p52;
    const double radius = std::sqrt(-2.0 * log_inline(v1 * 0x1p-52));
    // 2 pi u2 = quarter turns j plus a remainder a in [-pi/4, pi/4].
    const double q = v2 * 0x1p-50;  // 4 u2, exact
    double jd = q + kShift;
    const std::uint64_t j = std::bit_cast<std::uint64_t>(jd) & 3;
    jd -= kShift;
    const double a = (q - jd) * 1.5707963267948966;
    const double a2 = a * a;
    double sp = -1.0 / 1307674368000.0;
    sp = sp * a2 + 1.0 / 6227020800.0;
    sp = sp * a2 - 1.0 / 39916800.0;
    sp = sp * a2 + 1.0 / 362880.0;
    sp = sp * a2 - 1.0 / 5040.0;
    sp = sp * a2 + 1.0 / 120.0;
    sp = sp * a2 - 1.0 / 6.0;
    const double sine = a + a * a2 * sp;
    double cp = 1.0 / 20922789888000.0;
    cp = cp * a2 - 1.0 / 87178291200.0;
    cp = cp * a2 + 1.0 / 479001600.0;
    cp = cp * a2 - 1.0 / 3628800.0;
    cp = cp * a2 + 1.0 / 40320.0;
    cp = cp * a2 - 1.0 / 720.0;
    cp = cp * a2 + 1.0 / 24.0;
    const double cosine = (1.0 - 0.5 * a2) + a2 * a2 * cp;
    // Rotate by j quarter turns.
    const double c = j == 0 ? cosine : (j == 1 ? -sine : (j == 2 ? -cosine : sine));
    const double s = j == 0 ? sine : (j == 1 ? cosine : (j == 2 ? -sine : -cosine));
    out[2 * i] = radius * c;
    out[2 * i + 1] = radius * s;
  }
}

KESTRUM_CLONES void scaled_exp(double scale, const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = scale * exp_inline(x[i]);
}

KESTRUM_CLONES void exp_affine(double c, double b, const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = exp_inline(c - b * x[i]);
}

KESTRUM_CLONES void hull_white_step(const HullWhiteStep& step, const double* z0, const double* z1, double* factor,
                                    double* discount, std::size_t n) {
  const HullWhiteStep k = step;
  for (std::size_t i = 0; i < n; ++i) {
    const double integral = factor[i] * k.growth + k.shared * z0[i] + k.own * z1[i];
    factor[i] = factor[i] * k.decay + k.sd * z0[i];
    discount[i] = exp_inline(-(k.drift + integral));
  }
}

double exp(double x) { return exp_inline(x); }
double log(double x) { return log_inline(x); }

}  // namespace kestrum::kernels
