#pragma once

// ML-KEM-768 (FIPS 203). Debian 12's OpenSSL 3.0 has no ML-KEM, so the engine
// uses this module where it would call OpenSSL's. Hashing and XOFs come from
// OpenSSL (SHA3-256, SHA3-512, SHAKE128, SHAKE256); randomness for
// encapsulation from RAND_bytes. Every secret intermediate is wiped.

#include <cstddef>
#include <cstdint>
#include <span>

namespace jorvel::vault::ml_kem_768 {

inline constexpr std::size_t k_public_key_bytes = 1184;
inline constexpr std::size_t k_private_key_bytes = 2400; // decapsulation key dk
inline constexpr std::size_t k_seed_bytes = 64;          // d || z
inline constexpr std::size_t k_ciphertext_bytes = 1088;
inline constexpr std::size_t k_shared_secret_bytes = 32;
inline constexpr std::size_t k_message_bytes = 32;

// ML-KEM.KeyGen_internal(d, z). Returns false only if hashing fails.
[[nodiscard]] bool keypair_from_seed(const std::uint8_t seed[k_seed_bytes], std::uint8_t public_key[k_public_key_bytes],
                                     std::uint8_t private_key[k_private_key_bytes]) noexcept;

// Encapsulation-key check: every coefficient of the encoded vector is below q.
[[nodiscard]] bool public_key_is_valid(const std::uint8_t public_key[k_public_key_bytes]) noexcept;

// Decapsulation-key check: the embedded H(ek) matches the embedded ek.
[[nodiscard]] bool private_key_is_valid(const std::uint8_t private_key[k_private_key_bytes]) noexcept;

// Import of a decapsulation key as a key pair: the s vector (bytes 0-1151)
// and the embedded ek both encode only coefficients below q, and the
// decapsulation-key check holds. Decapsulation alone checks only the hash, so
// a key whose s was raised by q would otherwise be used as if reduced.
[[nodiscard]] bool key_pair_is_valid(const std::uint8_t private_key[k_private_key_bytes]) noexcept;

// ML-KEM.Encaps with 32 bytes from RAND_bytes. False on an invalid public key
// or when randomness or hashing fails.
[[nodiscard]] bool encapsulate(const std::uint8_t public_key[k_public_key_bytes],
                               std::uint8_t ciphertext[k_ciphertext_bytes],
                               std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept;

// ML-KEM.Encaps_internal with the given message m; for known-answer tests.
[[nodiscard]] bool encapsulate_with_message(const std::uint8_t public_key[k_public_key_bytes],
                                            const std::uint8_t message[k_message_bytes],
                                            std::uint8_t ciphertext[k_ciphertext_bytes],
                                            std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept;

// ML-KEM.Decaps with implicit rejection (a tampered ciphertext yields the
// rejection secret, not a failure). False on an invalid private key or when
// hashing fails.
[[nodiscard]] bool decapsulate(const std::uint8_t private_key[k_private_key_bytes],
                               const std::uint8_t ciphertext[k_ciphertext_bytes],
                               std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept;

// The routine that wipes every secret intermediate and every output of a
// failed call; OPENSSL_cleanse while none is set (or after nullptr). The
// module sits below the engine, so the engine hands over its own counted
// routine rather than the module linking it.
using WipeRoutine = void (*)(void* data, std::size_t size) noexcept;
void set_wipe_routine(WipeRoutine routine) noexcept;

// Length-checked forms for callers holding buffers of any length (keys and
// ciphertexts read from files): false when an input has the wrong length,
// otherwise as above. The outputs have fixed sizes as above.
[[nodiscard]] bool keypair_from_seed(std::span<const std::uint8_t> seed, std::uint8_t public_key[k_public_key_bytes],
                                     std::uint8_t private_key[k_private_key_bytes]) noexcept;
[[nodiscard]] bool public_key_is_valid(std::span<const std::uint8_t> public_key) noexcept;
[[nodiscard]] bool private_key_is_valid(std::span<const std::uint8_t> private_key) noexcept;
[[nodiscard]] bool encapsulate(std::span<const std::uint8_t> public_key, std::uint8_t ciphertext[k_ciphertext_bytes],
                               std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept;
[[nodiscard]] bool encapsulate_with_message(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> message,
                                            std::uint8_t ciphertext[k_ciphertext_bytes],
                                            std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept;
[[nodiscard]] bool decapsulate(std::span<const std::uint8_t> private_key, std::span<const std::uint8_t> ciphertext,
                               std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept;

} // namespace jorvel::vault::ml_kem_768
