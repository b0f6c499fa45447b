#pragma once

// CRC-32 as ZIP uses it (reflected polynomial 0xEDB88320, register preset to
// 0xFFFFFFFF, final value inverted). Shared by the container writer and
// reader, and available to callers that declare an entry's CRC-32 up front.

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

namespace jorvel::jfv {

inline constexpr std::uint32_t k_crc32_preset = 0xFFFFFFFFu;

// Advances a running register (start from k_crc32_preset) over `size` bytes;
// the CRC-32 is the inverted final register. Uses carry-less multiplication
// where the CPU has it, slicing-by-8 otherwise.
std::uint32_t crc32_update(std::uint32_t crc_register, const void* data, std::size_t size) noexcept;

inline std::uint32_t crc32_finish(std::uint32_t crc_register) noexcept { return ~crc_register; }

// CRC-32 of a whole buffer; 0 for an empty one.
inline std::uint32_t crc32(QByteArrayView data) noexcept {
    return crc32_finish(crc32_update(k_crc32_preset, data.data(), static_cast<std::size_t>(data.size())));
}

// The individual methods behind crc32_update, for tests and benchmarks: all
// give the same register for the same input.
std::uint32_t crc32_update_bytewise(std::uint32_t crc_register, const void* data, std::size_t size) noexcept;
std::uint32_t crc32_update_slicing_by_8(std::uint32_t crc_register, const void* data, std::size_t size) noexcept;
// Whether this CPU runs the carry-less multiplication method; when it does
// not, crc32_update_clmul falls back to slicing-by-8.
bool crc32_clmul_available() noexcept;
std::uint32_t crc32_update_clmul(std::uint32_t crc_register, const void* data, std::size_t size) noexcept;

} // namespace jorvel::jfv
