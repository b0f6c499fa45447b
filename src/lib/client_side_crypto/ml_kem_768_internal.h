#pragma once

// Pieces of the ML-KEM-768 module that tests reach directly; not for callers.

#include <cstddef>
#include <cstdint>

namespace jorvel::vault::ml_kem_768::detail {

inline constexpr std::size_t k_sample_ntt_seed_bytes = 34; // rho || j || i

// SampleNTT: rejection-samples one polynomial in NTT form from SHAKE128 of the
// seed. OpenSSL 3.0 squeezes an XOF only once, so the stream is first taken
// at first_squeeze_bytes (a multiple of 3) and taken again at twice the
// length whenever it runs short; a longer output extends a shorter one, so the
// result does not depend on first_squeeze_bytes. False when hashing or
// allocation fails.
[[nodiscard]] bool sample_ntt(const std::uint8_t seed[k_sample_ntt_seed_bytes], std::size_t first_squeeze_bytes,
                              std::uint16_t coefficients[256]) noexcept;

// The first squeeze used in normal operation: five SHAKE128 blocks give 560
// candidates for 256 coefficients, so a second squeeze practically never runs.
inline constexpr std::size_t k_default_first_squeeze_bytes = 5 * 168;

} // namespace jorvel::vault::ml_kem_768::detail
