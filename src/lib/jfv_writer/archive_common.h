#pragma once

// What the container writer and reader share beyond the public types: the
// record constants, the raising functions, and the name, limit and ZIP64
// rules. One copy, so the two sides cannot drift apart on what a canonical
// archive is. Internal to the container; not for callers.

#include "writer.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>

namespace jorvel::jfv::archive_common {

inline constexpr std::uint32_t k_local_header_signature = 0x04034b50u;
inline constexpr std::uint32_t k_central_header_signature = 0x02014b50u;
inline constexpr std::uint32_t k_zip64_eocd_signature = 0x06064b50u;
inline constexpr std::uint32_t k_zip64_locator_signature = 0x07064b50u;
inline constexpr std::uint32_t k_eocd_signature = 0x06054b50u;
inline constexpr std::uint16_t k_zip64_extra_id = 1;
inline constexpr std::uint16_t k_version_store = 20;
inline constexpr std::uint16_t k_version_zip64 = 45;
inline constexpr std::uint16_t k_utf8_flag = 0x0800;
inline constexpr std::uint16_t k_dos_epoch_date = 0x0021;
inline constexpr std::uint16_t k_dos_epoch_time = 0;
inline constexpr std::uint16_t k_store_method = 0;
inline constexpr std::uint16_t k_u16_sentinel = 0xFFFF;
inline constexpr std::uint32_t k_u32_sentinel = 0xFFFFFFFFu;

[[noreturn]] void structural(const QString& message);
[[noreturn]] void io(const QString& message);

// `mode` is QIODevice::ReadOnly for the reader's input, QIODevice::WriteOnly
// for the writer's output; the message names the role.
void require_open_for(const QIODevice& device, QIODevice::OpenModeFlag mode);

void validate_limits(const JfvArchiveLimits& limits);

// The name rules in their fixed order (the first failing rule decides the
// message), then the size limits against the sum of the sizes before.
void validate_entry(const QByteArray& name, std::uint64_t size, const JfvArchiveLimits& limits,
                    std::uint64_t running_sum);

// A sentinel never stands for itself: 0xFFFFFFFF already goes to ZIP64.
inline bool needs_zip64(std::uint64_t value) { return value >= k_u32_sentinel; }

// Fails with the size-limit message rather than wrap around.
std::uint64_t add_checked(std::uint64_t a, std::uint64_t b);

} // namespace jorvel::jfv::archive_common
