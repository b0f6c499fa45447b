/*
 * Holds the checks that the container writer and reader run the same way, and the two raising
 * helpers they share. structural and io each throw a JfvArchiveError tagged with a category, so a
 * caller can tell a malformed archive from a failing device by category alone. validate_entry runs
 * the name rules against the name limit, then checks the size against the per-entry limit and
 * against the room left under the aggregate limit. The caller keeps the sum of earlier sizes and
 * grows it with add_checked.
 */
#include "archive_common.h"

#include <limits>

namespace jorvel::jfv::archive_common {

void structural(const QString& message) { throw JfvArchiveError(JfvArchiveErrorCategory::Structural, message); }

void io(const QString& message) { throw JfvArchiveError(JfvArchiveErrorCategory::Io, message); }

// A device opened ReadWrite passes for either mode, because only the requested bit has to be set
// in openMode().
void require_open_for(const QIODevice& device, QIODevice::OpenModeFlag mode) {
    if (!device.isOpen() || !(device.openMode() & mode)) {
        io(QStringLiteral("The %1 device is not open for the required operation.")
               .arg(mode == QIODevice::ReadOnly ? QStringLiteral("input") : QStringLiteral("output")));
    }
}

// Any zero limit is rejected, so later checks can rely on every limit being at least 1.
void validate_limits(const JfvArchiveLimits& limits) {
    if (limits.maximum_entries == 0 || limits.maximum_name_bytes == 0 || limits.maximum_entry_bytes == 0 ||
        limits.maximum_aggregate_bytes == 0) {
        structural(QStringLiteral("Archive limits must be positive."));
    }
}

namespace {

// Well-formed UTF-8 without a leading byte-order mark: exactly the names that
// survive decoding (ill-formed sequences to U+FFFD, leading BOM dropped) and
// re-encoding unchanged.
bool is_canonical_utf8(const QByteArray& name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.constData());
    const auto size = static_cast<std::size_t>(name.size());
    // A leading byte-order mark is refused even when the rest is valid, because decoding would
    // drop it and the re-encoded name would differ.
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return false;
    }
    std::size_t i = 0;
    while (i < size) {
        const unsigned lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        std::uint32_t smallest = 0;
        // Lone continuation bytes (0x80 to 0xBF), leads 0xC0 and 0xC1 (which could only encode
        // values below 0x80), and leads above 0xF4 all fall through to the rejecting branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code_point = lead & 0x1Fu;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code_point = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code_point = lead & 0x07u;
            smallest = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name is ill-formed: a final lone 0xC3 leaves size -
        // i = 1, which is less than 2.
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned continuation = bytes[i + k];
            if ((continuation & 0xC0u) != 0x80u) {
                return false;
            }
            code_point = (code_point << 6) | (continuation & 0x3Fu);
        }
        // E0 80 80 builds 0, below the 3-byte minimum 0x800. ED A0 80 builds 0xD800, a surrogate.
        // F4 90 80 80 builds 0x110000, past the Unicode range.
        if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Names end up as paths on someone's disk: nothing absolute, nothing that
// climbs, nothing another platform reads as a separator or a drive.
void validate_name(const QByteArray& name, std::uint64_t maximum_name_bytes) {
    const auto length = static_cast<std::uint64_t>(name.size());
    if (length == 0 || length > maximum_name_bytes) {
        structural(QStringLiteral("Archive entry name is invalid."));
    }
    if (name.contains('\0')) {
        structural(QStringLiteral("Archive entry name is invalid."));
    }
    if (name.startsWith('/')) {
        structural(QStringLiteral("Archive entry name is invalid."));
    }
    if (name.contains('\\')) {
        structural(QStringLiteral("Archive entry name is invalid."));
    }
    if (name.size() >= 3 && is_ascii_letter(name[0]) && name[1] == ':' && name[2] == '/') {
        structural(QStringLiteral("Archive entry name is invalid."));
    }
    if (!is_canonical_utf8(name)) {
        structural(QStringLiteral("Archive entry name is not canonical UTF-8."));
    }
    // A leading slash is already refused, so an empty component can only come from a doubled or
    // trailing slash, as in a//b or a/.
    for (const QByteArray& component : name.split('/')) {
        if (component.isEmpty() || component == "." || component == "..") {
            structural(QStringLiteral("Archive entry name contains a traversal component."));
        }
    }
}

} // namespace

// The size test is written as a subtraction from the aggregate limit so that
// it cannot overflow; running_sum never exceeds that limit.
void validate_entry(const QByteArray& name, std::uint64_t size, const JfvArchiveLimits& limits,
                    std::uint64_t running_sum) {
    validate_name(name, limits.maximum_name_bytes);
    // With an aggregate limit of 100 and running_sum 70, a size of 40 gives 40 > 30 and fails. A
    // size of 30 passes and leaves the new sum exactly at the limit.
    if (size > limits.maximum_entry_bytes || size > limits.maximum_aggregate_bytes - running_sum) {
        structural(QStringLiteral("Archive entry exceeds configured size limits."));
    }
}

std::uint64_t add_checked(std::uint64_t a, std::uint64_t b) {
    // With a = max - 1 and b = 2, the test 2 > 1 raises instead of letting the sum wrap to 0.
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        structural(QStringLiteral("Archive entry exceeds configured size limits."));
    }
    return a + b;
}

} // namespace jorvel::jfv::archive_common
