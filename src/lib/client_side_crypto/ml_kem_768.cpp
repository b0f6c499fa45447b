/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation over raw byte arrays:
 * OpenSSL supplies the SHA-3 and SHAKE hashes and the random bytes, and all polynomial arithmetic
 * modulo q is done here. keypair_from_seed runs K-PKE key generation and lays out the
 * decapsulation key. encapsulate_with_message and decapsulate both call pke_encrypt, and
 * decapsulate re-encrypts the decrypted message to choose, by mask, between the derived key and a
 * rejection key. Secret intermediates live in per-function Workspace structs that a WipeGuard
 * clears on every return, through the routine from set_wipe_routine or else OPENSSL_cleanse. The
 * span overloads check lengths and forward to the pointer versions.
 */
#include "ml_kem_768.h"
#include "ml_kem_768_internal.h"
#include "openssl_owner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

namespace jorvel::vault::ml_kem_768 {

namespace {

// Parameters of ML-KEM-768.
constexpr std::size_t k_n = 256;
constexpr std::uint32_t k_q = 3329;
constexpr std::size_t k_k = 3;
constexpr unsigned k_du = 10;
constexpr unsigned k_dv = 4;
// Each coefficient takes 2 eta = 4 bits, so 256 coefficients need 128 bytes.
constexpr std::size_t k_eta_bytes = 64 * 2; // PRF output for eta1 = eta2 = 2

constexpr std::size_t k_poly_12_bytes = 384;                     // ByteEncode_12 of one polynomial
constexpr std::size_t k_vector_12_bytes = k_k * k_poly_12_bytes; // 1152
constexpr std::size_t k_u_bytes = k_k * 32 * k_du;               // 960
constexpr std::size_t k_v_bytes = 32 * k_dv;                     // 128
constexpr std::size_t k_sym_bytes = 32;

// Decapsulation key layout: dk_pke || ek || H(ek) || z.
constexpr std::size_t k_dk_ek_offset = k_vector_12_bytes;
// With a 1184-byte ek the hash sits at 1152 + 1184 = 2336 and z at 2368, giving the 2400 bytes the
// assertion below checks.
constexpr std::size_t k_dk_hash_offset = k_dk_ek_offset + k_public_key_bytes;
constexpr std::size_t k_dk_z_offset = k_dk_hash_offset + k_sym_bytes;

// Ties the header's sizes to this layout: 1152 + 32 = 1184 for ek, 960 + 128 = 1088 for the
// ciphertext, 2368 + 32 = 2400 for dk and 64 for the seed.
static_assert(k_public_key_bytes == k_vector_12_bytes + k_sym_bytes);
static_assert(k_ciphertext_bytes == k_u_bytes + k_v_bytes);
static_assert(k_private_key_bytes == k_dk_z_offset + k_sym_bytes);
static_assert(k_seed_bytes == 2 * k_sym_bytes);

using Poly = std::array<std::uint16_t, k_n>; // coefficients in [0, q)
using PolyVec = std::array<Poly, k_k>;

// Atomic so set_wipe_routine may run while other threads wipe; each wipe reads it once, and null
// selects OPENSSL_cleanse.
std::atomic<WipeRoutine> g_wipe_routine{nullptr};

// Every wipe of the module goes through here.
void wipe(void* bytes, std::size_t size) noexcept {
    const WipeRoutine routine = g_wipe_routine.load();
    if (routine != nullptr) {
        routine(bytes, size);
    } else {
        OPENSSL_cleanse(bytes, size);
    }
}

// Wipes a fixed object (a workspace of intermediates) on every path out of
// the scope it was declared in.
template <typename T>
class WipeGuard {
public:
    explicit WipeGuard(T& object) noexcept : object_(object) {}
    // Wipes sizeof(T) bytes of the referenced object; declared right after the workspace, it is
    // destroyed first, so the wipe happens while the object still exists.
    ~WipeGuard() { wipe(&object_, sizeof(T)); }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    T& object_;
};

// Keeps the compiler from turning mask arithmetic on secrets back into a branch.
inline std::uint32_t value_barrier(std::uint32_t value) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    // The empty assembly claims to read and rewrite the register, so the compiler cannot see the
    // value and must keep the arithmetic as written.
    __asm__ volatile("" : "+r"(value));
#endif
    return value;
}

// ---- Arithmetic modulo q, constant time -----------------------------------

// x in [0, 2q) -> x mod q.
inline std::uint16_t reduce_once(std::uint32_t x) noexcept {
    std::uint32_t r = x - k_q;
    // If x < q the subtraction wraps, bit 31 is set and q is added back: x = 100 gives 100, x =
    // 3400 gives 71.
    r += k_q & (0u - (r >> 31));
    return static_cast<std::uint16_t>(r);
}

// Barrett reduction with m = floor(2^32 / q): for every 32-bit x the quotient
// estimate is short by at most one, so one conditional subtraction finishes.
constexpr std::uint64_t k_barrett_multiplier = (std::uint64_t{1} << 32) / k_q;

inline std::uint16_t reduce(std::uint32_t x) noexcept {
    // The estimate can fall short by one: for x = 6658 = 2q, t = 1, x - t q = 3329, and
    // reduce_once turns that into 0.
    const auto t = static_cast<std::uint32_t>((x * k_barrett_multiplier) >> 32);
    return reduce_once(x - t * k_q);
}

// a b is below q squared, well inside 32 bits, so Barrett reduction applies; sub adds q first so
// the difference stays in [0, 2q).
inline std::uint16_t mul(std::uint16_t a, std::uint16_t b) noexcept { return reduce(std::uint32_t{a} * b); }
inline std::uint16_t add(std::uint16_t a, std::uint16_t b) noexcept { return reduce_once(std::uint32_t{a} + b); }
inline std::uint16_t sub(std::uint16_t a, std::uint16_t b) noexcept { return reduce_once(std::uint32_t{a} + k_q - b); }

// floor(y / q) for y < 2^32 without a division instruction, whose timing
// may depend on its operands.
inline std::uint32_t divide_by_q(std::uint32_t y) noexcept {
    const auto t = static_cast<std::uint32_t>((y * k_barrett_multiplier) >> 32);
    const std::uint32_t r = y - t * k_q; // in [0, 2q)
    // (r - q) >> 31 is 1 when r < q, so the xor adds 1 exactly when r >= q: y = 6658 gives t = 1,
    // r = 3329 and 2.
    return t + (((r - k_q) >> 31) ^ 1u);
}

// Compress_d(x) = round(2^d / q * x) mod 2^d. As q is odd no value lies
// exactly halfway, so adding floor(q/2) before the floor division rounds.
inline std::uint16_t compress(std::uint16_t x, unsigned d) noexcept {
    // For d = 1: x = 1665 gives (3330 + 1664) / 3329 = 1, while x = 832 gives 3328 / 3329 = 0.
    return static_cast<std::uint16_t>(divide_by_q((std::uint32_t{x} << d) + k_q / 2) & ((1u << d) - 1u));
}

// Decompress_d(y) = round(q / 2^d * y), halves rounded up.
inline std::uint16_t decompress(std::uint16_t y, unsigned d) noexcept {
    // For d = 1: y = 1 gives (3329 + 1) >> 1 = 1665, y = 0 gives 0.
    return static_cast<std::uint16_t>((k_q * y + (1u << (d - 1))) >> d);
}

// ---- NTT ---------------------------------------------------------------------

constexpr unsigned bit_reverse_7(unsigned i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 7; ++b) {
        // Reverses the low seven bits: 1 becomes 64, 3 becomes 96.
        r |= ((i >> b) & 1u) << (6 - b);
    }
    return r;
}

// Used only in constant evaluation, so plain repeated multiplication with % is enough.
constexpr std::uint16_t power_of_17(unsigned exponent) {
    std::uint32_t r = 1;
    for (unsigned e = 0; e < exponent; ++e) {
        r = (r * 17) % k_q;
    }
    return static_cast<std::uint16_t>(r);
}

// zeta^BitRev7(i) for the butterflies, zeta^(2 BitRev7(i) + 1) for the base
// multiplications, with zeta = 17 the primitive 256th root of unity mod q.
constexpr std::array<std::uint16_t, 128> make_zetas() {
    std::array<std::uint16_t, 128> z{};
    for (unsigned i = 0; i < 128; ++i) {
        z[i] = power_of_17(bit_reverse_7(i));
    }
    return z;
}
constexpr std::array<std::uint16_t, 128> make_gammas() {
    std::array<std::uint16_t, 128> g{};
    for (unsigned i = 0; i < 128; ++i) {
        g[i] = power_of_17(2 * bit_reverse_7(i) + 1);
    }
    return g;
}
constexpr auto k_zetas = make_zetas();
constexpr auto k_gammas = make_gammas();
constexpr std::uint16_t k_inverse_128 = 3303;
// k_zetas[1] is 17^BitRev7(1) = 17^64 mod q, and k_gammas[0] is 17^1.
static_assert(k_zetas[1] == 1729 && k_gammas[0] == 17);
static_assert((128 * k_inverse_128) % k_q == 1);

// Seven layers with len 128 down to 2 use k_zetas[1] through k_zetas[127] in order; k_zetas[0] is
// never read. Coefficients stay in [0, q) because add, sub and mul all reduce.
void ntt(Poly& f) noexcept {
    std::size_t i = 1;
    for (std::size_t len = 128; len >= 2; len /= 2) {
        for (std::size_t start = 0; start < k_n; start += 2 * len) {
            const std::uint16_t zeta = k_zetas[i++];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint16_t t = mul(zeta, f[j + len]);
                f[j + len] = sub(f[j], t);
                f[j] = add(f[j], t);
            }
        }
    }
}

void inverse_ntt(Poly& f) noexcept {
    // Walks the zetas back from 127 through the layers in reverse; each layer doubles the values,
    // so after seven the result is scaled by 128^-1 = 3303.
    std::size_t i = 127;
    for (std::size_t len = 2; len <= 128; len *= 2) {
        for (std::size_t start = 0; start < k_n; start += 2 * len) {
            const std::uint16_t zeta = k_zetas[i--];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::uint16_t t = f[j];
                f[j] = add(t, f[j + len]);
                f[j + len] = mul(zeta, sub(f[j + len], t));
            }
        }
    }
    for (auto& c : f) {
        c = mul(c, k_inverse_128);
    }
}

// h += f * g in the NTT domain (MultiplyNTTs, accumulated).
void multiply_add(Poly& h, const Poly& f, const Poly& g) noexcept {
    // Each pair is a degree-one polynomial modulo X^2 - gamma_i, so c0 = a0 b0 + a1 b1 gamma_i and
    // c1 = a0 b1 + a1 b0. h must start zeroed, which the zero-initialised workspaces ensure.
    for (std::size_t i = 0; i < 128; ++i) {
        const std::uint16_t a0 = f[2 * i], a1 = f[2 * i + 1];
        const std::uint16_t b0 = g[2 * i], b1 = g[2 * i + 1];
        const std::uint16_t c0 = add(mul(a0, b0), mul(mul(a1, b1), k_gammas[i]));
        const std::uint16_t c1 = add(mul(a0, b1), mul(a1, b0));
        h[2 * i] = add(h[2 * i], c0);
        h[2 * i + 1] = add(h[2 * i + 1], c1);
    }
}

void add_to(Poly& h, const Poly& f) noexcept {
    for (std::size_t i = 0; i < k_n; ++i) {
        h[i] = add(h[i], f[i]);
    }
}

// ---- Encodings -------------------------------------------------------------

// ByteEncode_d: coefficients below 2^d, packed little-endian into 32 d bytes.
template <unsigned D>
void byte_encode(const Poly& f, std::uint8_t* out) noexcept {
    // At most 7 leftover bits plus D <= 12 new ones fit in acc. Output is 32 D bytes: 384 for D =
    // 12, 320 for 10, 128 for 4 and 32 for 1. A coefficient of 2^D or more would spill into its
    // neighbour.
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < k_n; ++i) {
        acc |= std::uint32_t{f[i]} << bits;
        bits += D;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// ByteDecode_d for d < 12: values modulo 2^d.
template <unsigned D>
void byte_decode(const std::uint8_t* in, Poly& f) noexcept {
    // Reads exactly 32 D bytes, the mirror of byte_encode; each value is masked to D bits.
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < k_n; ++i) {
        while (bits < D) {
            acc |= std::uint32_t{*in++} << bits;
            bits += 8;
        }
        f[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1u));
        acc >>= D;
        bits -= D;
    }
}

// ByteDecode_12: values modulo q (a 12-bit value is below 2q).
void byte_decode_12(const std::uint8_t* in, Poly& f) noexcept {
    // A 12-bit value is at most 4095, below 2q = 6658, so one reduce_once suffices; out-of-range
    // encodings are reduced silently here.
    byte_decode<12>(in, f);
    for (auto& c : f) {
        c = reduce_once(c);
    }
}

void encode_vector_12(const PolyVec& v, std::uint8_t* out) noexcept {
    for (std::size_t i = 0; i < k_k; ++i) {
        byte_encode<12>(v[i], out + i * k_poly_12_bytes);
    }
}

void decode_vector_12(const std::uint8_t* in, PolyVec& v) noexcept {
    for (std::size_t i = 0; i < k_k; ++i) {
        byte_decode_12(in + i * k_poly_12_bytes, v[i]);
    }
}

// ---- Hashing through OpenSSL -------------------------------------------------

using Bytes = std::span<const std::uint8_t>;

// One digest over the concatenation of parts. The context is freed (and
// with it the Keccak state wiped by the provider) on every path.
bool digest(const EVP_MD* md, std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t out_size,
            bool xof) noexcept {
    // Fails on a null md, as when the provider offers no such algorithm.
    if (md == nullptr) {
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, OpenSslFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        return false;
    }
    for (const Bytes part : parts) {
        // Empty parts are skipped without calling EVP_DigestUpdate.
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            return false;
        }
    }
    if (xof) {
        // An XOF produces exactly out_size bytes, whatever the length.
        return EVP_DigestFinalXOF(ctx.get(), out, out_size) == 1;
    }
    unsigned int written = 0;
    // A fixed digest is accepted only when out_size equals its digest size, so out is never over-
    // or under-filled.
    if (static_cast<std::size_t>(EVP_MD_get_size(md)) != out_size ||
        EVP_DigestFinal_ex(ctx.get(), out, &written) != 1) {
        return false;
    }
    return written == out_size;
}

// H = SHA3-256, G = SHA3-512, J = SHAKE256 with 32 bytes of output.
bool hash_h(Bytes input, std::uint8_t out[32]) noexcept { return digest(EVP_sha3_256(), {input}, out, 32, false); }
bool hash_g(Bytes a, Bytes b, std::uint8_t out[64]) noexcept { return digest(EVP_sha3_512(), {a, b}, out, 64, false); }
bool hash_j(Bytes a, Bytes b, std::uint8_t out[32]) noexcept { return digest(EVP_shake256(), {a, b}, out, 32, true); }

// SamplePolyCBD_2(PRF_2(seed, nonce)). The seed is secret: fixed-pattern
// bit arithmetic only.
bool sample_cbd(const std::uint8_t seed[k_sym_bytes], std::uint8_t nonce, Poly& f) noexcept {
    std::array<std::uint8_t, k_eta_bytes> prf{};
    const WipeGuard prf_guard(prf);
    const std::uint8_t nonce_byte[1] = {nonce};
    if (!digest(EVP_shake256(), {Bytes(seed, k_sym_bytes), Bytes(nonce_byte)}, prf.data(), prf.size(), true)) {
        return false;
    }
    for (std::size_t i = 0; i < k_n; ++i) {
        // Coefficient i uses nibble i: the low half of byte i / 2 for even i, the high half for
        // odd i.
        const std::uint32_t bits = (prf[i / 2] >> (4 * (i & 1))) & 0xFu;
        const std::uint32_t x = (bits & 1u) + ((bits >> 1) & 1u);
        const std::uint32_t y = ((bits >> 2) & 1u) + ((bits >> 3) & 1u);
        // x - y lies in [-2, 2] and is stored modulo q: bits 0b0111 give 2 - 1 = 1, bits 0b1100
        // give 0 - 2, stored as 3327.
        f[i] = reduce_once(x + k_q - y);
    }
    return true;
}

// Parses 3-byte groups of the stream from *offset into coefficients below q
// until 256 are found or the stream ends. The stream comes from public data.
void parse_samples(const std::uint8_t* stream, std::size_t size, std::size_t& offset, std::size_t& count,
                   std::uint16_t coefficients[k_n]) noexcept {
    // Each 3-byte group yields two 12-bit candidates, kept only if below q; bytes FF FF FF give
    // 4095 twice and both are rejected. offset and count are in-out, so a later call on a longer
    // stream resumes.
    while (count < k_n && offset + 3 <= size) {
        const std::uint16_t d1 = static_cast<std::uint16_t>(stream[offset] | ((stream[offset + 1] & 0x0F) << 8));
        const std::uint16_t d2 = static_cast<std::uint16_t>((stream[offset + 1] >> 4) | (stream[offset + 2] << 4));
        offset += 3;
        if (d1 < k_q) {
            coefficients[count++] = d1;
        }
        if (d2 < k_q && count < k_n) {
            coefficients[count++] = d2;
        }
    }
}

// Â[i][j] = SampleNTT(rho || j || i).
bool sample_matrix_entry(const std::uint8_t rho[k_sym_bytes], std::size_t i, std::size_t j, Poly& f) noexcept {
    // 32 bytes of rho, then column index j at byte 32 and row index i at byte 33.
    std::array<std::uint8_t, detail::k_sample_ntt_seed_bytes> seed{};
    std::memcpy(seed.data(), rho, k_sym_bytes);
    seed[32] = static_cast<std::uint8_t>(j);
    seed[33] = static_cast<std::uint8_t>(i);
    return detail::sample_ntt(seed.data(), detail::k_default_first_squeeze_bytes, f.data());
}

// ---- K-PKE -----------------------------------------------------------------

// K-PKE.Encrypt(ek, m, r). The encryption key is decoded modulo q; callers
// that take it from outside have checked it first.
bool pke_encrypt(const std::uint8_t ek[k_public_key_bytes], const std::uint8_t m[k_message_bytes],
                 const std::uint8_t r[k_sym_bytes], std::uint8_t c[k_ciphertext_bytes]) noexcept {
    struct Workspace {
        PolyVec t_hat, y_hat, u;
        Poly a, e, v, mu;
    } w{};
    const WipeGuard guard(w);
    // rho is the last 32 bytes of ek, after the 1152-byte encoded t-hat.
    const std::uint8_t* rho = ek + k_vector_12_bytes;

    decode_vector_12(ek, w.t_hat);
    // Nonces 0 to 2 give y, 3 to 5 give e1 and 6 gives e2, all from the same r.
    std::uint8_t nonce = 0;
    for (std::size_t i = 0; i < k_k; ++i) {
        if (!sample_cbd(r, nonce++, w.y_hat[i])) {
            return false;
        }
        ntt(w.y_hat[i]);
    }
    // u = NTT^-1(Â^T ŷ) + e1
    for (std::size_t i = 0; i < k_k; ++i) {
        for (std::size_t j = 0; j < k_k; ++j) {
            // Passing (j, i) samples Â[j][i], so row i accumulates the transpose product; key
            // generation passes (i, j).
            if (!sample_matrix_entry(rho, j, i, w.a)) {
                return false;
            }
            multiply_add(w.u[i], w.a, w.y_hat[j]);
        }
        inverse_ntt(w.u[i]);
        if (!sample_cbd(r, nonce++, w.e)) {
            return false;
        }
        add_to(w.u[i], w.e);
    }
    // v = NTT^-1(t̂^T ŷ) + e2 + Decompress_1(m)
    for (std::size_t j = 0; j < k_k; ++j) {
        multiply_add(w.v, w.t_hat[j], w.y_hat[j]);
    }
    inverse_ntt(w.v);
    if (!sample_cbd(r, nonce++, w.e)) {
        return false;
    }
    add_to(w.v, w.e);
    // Each message bit becomes coefficient 0 or Decompress_1(1) = 1665.
    byte_decode<1>(m, w.mu);
    for (auto& coefficient : w.mu) {
        coefficient = decompress(coefficient, 1);
    }
    add_to(w.v, w.mu);

    for (std::size_t i = 0; i < k_k; ++i) {
        for (auto& coefficient : w.u[i]) {
            coefficient = compress(coefficient, k_du);
        }
        // Each u[i] is compressed to 10 bits and takes 320 bytes; v follows at byte 960 as 128
        // bytes.
        byte_encode<k_du>(w.u[i], c + i * 32 * k_du);
    }
    for (auto& coefficient : w.v) {
        coefficient = compress(coefficient, k_dv);
    }
    byte_encode<k_dv>(w.v, c + k_u_bytes);
    return true;
}

// K-PKE.Decrypt(dk_pke, c).
void pke_decrypt(const std::uint8_t dk_pke[k_vector_12_bytes], const std::uint8_t c[k_ciphertext_bytes],
                 std::uint8_t m[k_message_bytes]) noexcept {
    struct Workspace {
        PolyVec s_hat;
        Poly u, v, product;
    } w{};
    const WipeGuard guard(w);

    // dk_pke is the first 1152 bytes of the decapsulation key.
    decode_vector_12(dk_pke, w.s_hat);
    for (std::size_t i = 0; i < k_k; ++i) {
        byte_decode<k_du>(c + i * 32 * k_du, w.u);
        for (auto& coefficient : w.u) {
            coefficient = decompress(coefficient, k_du);
        }
        ntt(w.u);
        // product starts at zero and accumulates ŝ^T û over the three components.
        multiply_add(w.product, w.s_hat[i], w.u);
    }
    inverse_ntt(w.product);
    byte_decode<k_dv>(c + k_u_bytes, w.v);
    for (std::size_t i = 0; i < k_n; ++i) {
        // Compress_1 maps values near q / 2 to 1 and values near 0 or q to 0, recovering each
        // message bit.
        w.v[i] = compress(sub(decompress(w.v[i], k_dv), w.product[i]), 1);
    }
    byte_encode<1>(w.v, m);
}

// ---- Checks ----------------------------------------------------------------

// Modulus check: decoding and re-encoding the encoded vector changes nothing,
// that is every 12-bit value is below q.
bool encoded_vector_is_reduced(const std::uint8_t* in) noexcept {
    // 1152 bytes form 384 groups, 768 values; unlike byte_decode_12, this refuses an out-of-range
    // value instead of reducing it.
    for (std::size_t offset = 0; offset < k_vector_12_bytes; offset += 3) {
        const unsigned d1 = in[offset] | ((in[offset + 1] & 0x0Fu) << 8);
        const unsigned d2 = (in[offset + 1] >> 4) | (unsigned{in[offset + 2]} << 4);
        if (d1 >= k_q || d2 >= k_q) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace detail {

bool sample_ntt(const std::uint8_t seed[k_sample_ntt_seed_bytes], std::size_t first_squeeze_bytes,
                std::uint16_t coefficients[k_n]) noexcept {
    // A nonzero multiple of 3 keeps every squeeze length on a 3-byte group boundary, so
    // parse_samples leaves no bytes unread; with 0, doubling would never grow the stream.
    if (first_squeeze_bytes == 0 || first_squeeze_bytes % 3 != 0) {
        return false;
    }
    const Bytes input(seed, k_sample_ntt_seed_bytes);
    std::size_t offset = 0;
    std::size_t count = 0;
    std::size_t size = first_squeeze_bytes;
    // Requests above the default size skip the stack buffer and go straight to the loop below.
    if (size <= k_default_first_squeeze_bytes) {
        std::array<std::uint8_t, k_default_first_squeeze_bytes> stream{};
        if (!digest(EVP_shake128(), {input}, stream.data(), size, true)) {
            return false;
        }
        parse_samples(stream.data(), size, offset, count, coefficients);
        size *= 2;
    }
    // Runs short with negligible probability at the default size: squeeze
    // again at twice the length and go on where the parse stopped.
    try {
        // Re-squeezes from the start at twice the length; SHAKE128 output of length 2n begins with
        // the n bytes already parsed, so parsing resumes at offset with none lost or repeated.
        std::vector<std::uint8_t> longer;
        while (count < k_n) {
            longer.resize(size);
            if (!digest(EVP_shake128(), {input}, longer.data(), size, true)) {
                return false;
            }
            parse_samples(longer.data(), size, offset, count, coefficients);
            size *= 2;
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure is turned into false, since the function is noexcept.
        return false;
    }
    return true;
}

} // namespace detail

bool keypair_from_seed(const std::uint8_t seed[k_seed_bytes], std::uint8_t public_key[k_public_key_bytes],
                       std::uint8_t private_key[k_private_key_bytes]) noexcept {
    struct Workspace {
        std::array<std::uint8_t, 64> rho_sigma;
        std::array<std::uint8_t, k_private_key_bytes> dk;
        PolyVec s_hat, e_hat, t_hat;
        Poly a;
    } w{};
    const WipeGuard guard(w);
    // The 64-byte seed is d followed by z.
    const std::uint8_t* d = seed;
    const std::uint8_t* z = seed + k_sym_bytes;

    // K-PKE.KeyGen(d): (rho, sigma) = G(d || k)
    const std::uint8_t rank_byte[1] = {static_cast<std::uint8_t>(k_k)};
    // The rank byte 3 is hashed after d, so (rho, sigma) are the 64 bytes of G(d || 3).
    if (!hash_g(Bytes(d, k_sym_bytes), Bytes(rank_byte), w.rho_sigma.data())) {
        return false;
    }
    const std::uint8_t* rho = w.rho_sigma.data();
    const std::uint8_t* sigma = w.rho_sigma.data() + k_sym_bytes;
    // Nonces 0 to 2 give s and 3 to 5 give e.
    std::uint8_t nonce = 0;
    for (std::size_t i = 0; i < k_k; ++i) {
        if (!sample_cbd(sigma, nonce++, w.s_hat[i])) {
            return false;
        }
        ntt(w.s_hat[i]);
    }
    for (std::size_t i = 0; i < k_k; ++i) {
        if (!sample_cbd(sigma, nonce++, w.e_hat[i])) {
            return false;
        }
        ntt(w.e_hat[i]);
    }
    // t̂ = Â ŝ + ê
    for (std::size_t i = 0; i < k_k; ++i) {
        for (std::size_t j = 0; j < k_k; ++j) {
            if (!sample_matrix_entry(rho, i, j, w.a)) {
                return false;
            }
            multiply_add(w.t_hat[i], w.a, w.s_hat[j]);
        }
        // t-hat stays in the NTT domain and is encoded that way.
        add_to(w.t_hat[i], w.e_hat[i]);
    }

    // dk = dk_pke || ek || H(ek) || z, with ek = ByteEncode_12(t̂) || rho
    std::uint8_t* dk = w.dk.data();
    encode_vector_12(w.s_hat, dk);
    encode_vector_12(w.t_hat, dk + k_dk_ek_offset);
    std::memcpy(dk + k_dk_ek_offset + k_vector_12_bytes, rho, k_sym_bytes);
    if (!hash_h(Bytes(dk + k_dk_ek_offset, k_public_key_bytes), dk + k_dk_hash_offset)) {
        return false;
    }
    std::memcpy(dk + k_dk_z_offset, z, k_sym_bytes);

    // The public key is a copy of the ek region inside dk.
    std::memcpy(public_key, dk + k_dk_ek_offset, k_public_key_bytes);
    std::memcpy(private_key, dk, k_private_key_bytes);
    return true;
}

bool public_key_is_valid(const std::uint8_t public_key[k_public_key_bytes]) noexcept {
    // Only the modulus check; the length is the caller's to ensure here.
    return encoded_vector_is_reduced(public_key);
}

bool private_key_is_valid(const std::uint8_t private_key[k_private_key_bytes]) noexcept {
    std::array<std::uint8_t, 32> hash{};
    // Recomputes H(ek) and compares it in constant time with the stored hash; a failed hash call
    // counts as invalid.
    if (!hash_h(Bytes(private_key + k_dk_ek_offset, k_public_key_bytes), hash.data())) {
        return false;
    }
    return CRYPTO_memcmp(hash.data(), private_key + k_dk_hash_offset, hash.size()) == 0;
}

bool key_pair_is_valid(const std::uint8_t private_key[k_private_key_bytes]) noexcept {
    // The scan branches on s, which is secret, but a branch is taken only at a
    // coefficient of q or more: timing can show nothing of a well-formed key.
    return encoded_vector_is_reduced(private_key) && public_key_is_valid(private_key + k_dk_ek_offset) &&
           private_key_is_valid(private_key);
}

// Affects wipes that load the pointer afterwards; null restores OPENSSL_cleanse.
void set_wipe_routine(WipeRoutine routine) noexcept { g_wipe_routine.store(routine); }

bool encapsulate(const std::uint8_t public_key[k_public_key_bytes], std::uint8_t ciphertext[k_ciphertext_bytes],
                 std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept {
    std::array<std::uint8_t, k_message_bytes> message{};
    const WipeGuard guard(message);
    // On a random-source failure only the shared secret is wiped; ciphertext is not written.
    if (RAND_bytes(message.data(), static_cast<int>(message.size())) != 1) {
        wipe(shared_secret, k_shared_secret_bytes);
        return false;
    }
    return encapsulate_with_message(public_key, message.data(), ciphertext, shared_secret);
}

bool encapsulate_with_message(const std::uint8_t public_key[k_public_key_bytes],
                              const std::uint8_t message[k_message_bytes], std::uint8_t ciphertext[k_ciphertext_bytes],
                              std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept {
    // Deterministic: the same public key and message always give the same ciphertext and secret.
    struct Workspace {
        std::array<std::uint8_t, 32> ek_hash;
        std::array<std::uint8_t, 64> key_and_coins; // (K, r) = G(m || H(ek))
        std::array<std::uint8_t, k_ciphertext_bytes> c;
    } w{};
    const WipeGuard guard(w);
    // Nothing below may leave a usable secret behind on failure.
    wipe(shared_secret, k_shared_secret_bytes);
    // Short-circuits in order: modulus check, H(ek), then G(m || H(ek)), whose first 32 bytes are
    // K and last 32 the coins r for encryption.
    if (!public_key_is_valid(public_key) || !hash_h(Bytes(public_key, k_public_key_bytes), w.ek_hash.data()) ||
        !hash_g(Bytes(message, k_message_bytes), Bytes(w.ek_hash), w.key_and_coins.data()) ||
        !pke_encrypt(public_key, message, w.key_and_coins.data() + k_sym_bytes, w.c.data())) {
        return false;
    }
    // The ciphertext and secret are written only on success; the ciphertext is built in the
    // workspace so a failure never leaves a partial one.
    std::memcpy(ciphertext, w.c.data(), k_ciphertext_bytes);
    std::memcpy(shared_secret, w.key_and_coins.data(), k_shared_secret_bytes);
    return true;
}

bool decapsulate(const std::uint8_t private_key[k_private_key_bytes], const std::uint8_t ciphertext[k_ciphertext_bytes],
                 std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept {
    struct Workspace {
        std::array<std::uint8_t, k_message_bytes> m;
        std::array<std::uint8_t, 64> key_and_coins; // (K', r') = G(m' || h)
        std::array<std::uint8_t, 32> rejection_key; // K̄ = J(z || c)
        std::array<std::uint8_t, k_ciphertext_bytes> c;
        std::array<std::uint8_t, 32> result;
    } w{};
    const WipeGuard guard(w);
    wipe(shared_secret, k_shared_secret_bytes);
    // Only the hash check runs here; out-of-range dk_pke values are reduced by byte_decode_12
    // rather than refused.
    if (!private_key_is_valid(private_key)) {
        return false;
    }
    const std::uint8_t* ek = private_key + k_dk_ek_offset;
    const std::uint8_t* h = private_key + k_dk_hash_offset;
    const std::uint8_t* z = private_key + k_dk_z_offset;

    pke_decrypt(private_key, ciphertext, w.m.data());
    // The rejection key J(z || c) is computed on every call, whatever the comparison later shows.
    if (!hash_g(Bytes(w.m), Bytes(h, k_sym_bytes), w.key_and_coins.data()) ||
        !hash_j(Bytes(z, k_sym_bytes), Bytes(ciphertext, k_ciphertext_bytes), w.rejection_key.data()) ||
        !pke_encrypt(ek, w.m.data(), w.key_and_coins.data() + k_sym_bytes, w.c.data())) {
        return false;
    }
    // Implicit rejection: whether the re-encryption matched must not show in
    // timing, so compare in constant time and select the key by mask.
    const auto differs = static_cast<std::uint32_t>(CRYPTO_memcmp(ciphertext, w.c.data(), k_ciphertext_bytes));
    // Nonzero differs makes (differs | -differs) set bit 31, so reject is all ones; equal
    // ciphertexts give 0. The low byte then masks each key byte.
    const std::uint32_t reject = value_barrier(0u - ((differs | (0u - differs)) >> 31));
    const auto reject_mask = static_cast<std::uint8_t>(reject);
    for (std::size_t i = 0; i < w.result.size(); ++i) {
        w.result[i] =
            static_cast<std::uint8_t>((w.key_and_coins[i] & ~reject_mask) | (w.rejection_key[i] & reject_mask));
    }
    std::memcpy(shared_secret, w.result.data(), k_shared_secret_bytes);
    // Returns true on rejection as well; the caller receives the pseudo-random key instead of an
    // error.
    return true;
}

bool keypair_from_seed(std::span<const std::uint8_t> seed, std::uint8_t public_key[k_public_key_bytes],
                       std::uint8_t private_key[k_private_key_bytes]) noexcept {
    // A wrong seed length returns false without writing either output.
    return seed.size() == k_seed_bytes && keypair_from_seed(seed.data(), public_key, private_key);
}

bool public_key_is_valid(std::span<const std::uint8_t> public_key) noexcept {
    // The length is checked before any byte is read.
    return public_key.size() == k_public_key_bytes && public_key_is_valid(public_key.data());
}

bool private_key_is_valid(std::span<const std::uint8_t> private_key) noexcept {
    return private_key.size() == k_private_key_bytes && private_key_is_valid(private_key.data());
}

bool encapsulate(std::span<const std::uint8_t> public_key, std::uint8_t ciphertext[k_ciphertext_bytes],
                 std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept {
    // Wipes the secret so a length mismatch leaves no earlier value in it.
    if (public_key.size() != k_public_key_bytes) {
        wipe(shared_secret, k_shared_secret_bytes);
        return false;
    }
    return encapsulate(public_key.data(), ciphertext, shared_secret);
}

bool encapsulate_with_message(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                              std::uint8_t ciphertext[k_ciphertext_bytes],
                              std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept {
    // Both lengths are checked before the pointer version reads anything.
    if (public_key.size() != k_public_key_bytes || message.size() != k_message_bytes) {
        wipe(shared_secret, k_shared_secret_bytes);
        return false;
    }
    return encapsulate_with_message(public_key.data(), message.data(), ciphertext, shared_secret);
}

bool decapsulate(std::span<const std::uint8_t> private_key, std::span<const std::uint8_t> ciphertext,
                 std::uint8_t shared_secret[k_shared_secret_bytes]) noexcept {
    // Wrong lengths wipe the secret and return false before the key hash is checked.
    if (private_key.size() != k_private_key_bytes || ciphertext.size() != k_ciphertext_bytes) {
        wipe(shared_secret, k_shared_secret_bytes);
        return false;
    }
    return decapsulate(private_key.data(), ciphertext.data(), shared_secret);
}

} // namespace jorvel::vault::ml_kem_768
