#pragma once
// The elementwise loops of the ready-made path states. They are written
// without calls into the maths library so that the compiler vectorises them;
// each is built for AVX-512, AVX2 and plain x86-64 and picked at load time.
// Every variant computes the same bits: there is no contraction into fused
// multiply-adds and no reassociation, only wider registers.
#include <cstddef>
#include <cstdint>

namespace kestrum::kernels {

// Standard normals by Box-Muller, two per pair of 64-bit words: with v1, v2
// the words' top 52 bits, u1 = (v1 + 1) / 2^52 in (0, 1], u2 = v2 / 2^52 in
// [0, 1), and
// out[2i], out[2i+1] = sqrt(-2 ln u1) (cos, sin)(2 pi u2).
void normals(const std::uint64_t* words, std::size_t pairs, double* out);

// out[i] = scale * exp(x[i]).
void scaled_exp(double scale, const double* x, double* out, std::size_t n);

// out[i] = exp(c - b * x[i]).
void exp_affine(double c, double b, const double* x, double* out, std::size_t n);

// One Hull-White step on every path: with z0, z1 the step's two normals,
//   integral = factor * growth + shared * z0 + own * z1
//   factor  <- factor * decay + sd * z0
//   discount = exp(-(drift + integral))
struct HullWhiteStep {
  double growth, shared, own, decay, sd, drift;
};
void hull_white_step(const HullWhiteStep& step, const double* z0, const double* z1, double* factor, double* discount,
                     std::size_t n);

// The exponential and logarithm used above, for tests: within an ulp or two
// of the library's for finite arguments.
double exp(double x);
double log(double x);

}  // namespace kestrum::kernels
