#include "writer.h"

#include "crc32.h"

#include <QIODevice>
#include <QSet>

#include <limits>

namespace jorvel::jfv {

JfvArchiveError::JfvArchiveError(JfvArchiveErrorCategory category, const QString& message)
    : std::runtime_error(message.toStdString()), category_(category) {}

JfvArchiveError::~JfvArchiveError() = default;

namespace {

constexpr std::uint32_t k_local_header_signature = 0x04034b50u;
constexpr std::uint32_t k_central_header_signature = 0x02014b50u;
constexpr std::uint32_t k_zip64_eocd_signature = 0x06064b50u;
constexpr std::uint32_t k_zip64_locator_signature = 0x07064b50u;
constexpr std::uint32_t k_eocd_signature = 0x06054b50u;
constexpr std::uint16_t k_zip64_extra_id = 1;
constexpr std::uint16_t k_version_store = 20;
constexpr std::uint16_t k_version_zip64 = 45;
constexpr std::uint16_t k_utf8_flag = 0x0800;
constexpr std::uint16_t k_dos_epoch_date = 0x0021;
constexpr std::uint16_t k_dos_epoch_time = 0;
constexpr std::uint16_t k_store_method = 0;
constexpr std::uint16_t k_u16_sentinel = 0xFFFF;
constexpr std::uint32_t k_u32_sentinel = 0xFFFFFFFFu;
// The name length field has 16 bits.
constexpr std::uint64_t k_maximum_stored_name_bytes = 0xFFFF;

struct WrittenEntry {
    JfvArchiveEntry entry;
    std::uint64_t local_offset = 0;
    bool local_zip64 = false;
    bool central_size_zip64 = false;
    bool central_offset_zip64 = false;
};

[[noreturn]] void structural(const QString& message) {
    throw JfvArchiveError(JfvArchiveErrorCategory::Structural, message);
}

[[noreturn]] void io(const QString& message) {
    throw JfvArchiveError(JfvArchiveErrorCategory::Io, message);
}

void require_open_for(const QIODevice& device) {
    if (!device.isOpen() || !device.isWritable()) {
        io(QStringLiteral("The %1 device is not open for the required operation.").arg(QStringLiteral("output")));
    }
}

void validate_limits(const JfvArchiveLimits& limits) {
    if (limits.maximum_entries == 0 || limits.maximum_name_bytes == 0 || limits.maximum_entry_bytes == 0 ||
        limits.maximum_aggregate_bytes == 0) {
        structural(QStringLiteral("Archive limits must be positive."));
    }
}

// Well-formed UTF-8 without a leading byte-order mark: exactly the names that
// survive decoding (ill-formed sequences to U+FFFD, leading BOM dropped) and
// re-encoding unchanged.
bool is_canonical_utf8(const QByteArray& name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.constData());
    const auto size = static_cast<std::size_t>(name.size());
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
    if (length == 0 || length > maximum_name_bytes || length > k_maximum_stored_name_bytes) {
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
    for (const QByteArray& component : name.split('/')) {
        if (component.isEmpty() || component == "." || component == "..") {
            structural(QStringLiteral("Archive entry name contains a traversal component."));
        }
    }
}

// The size test is written as a subtraction from the aggregate limit so that
// it cannot overflow; running_sum never exceeds that limit.
void validate_entry(const JfvArchiveEntry& entry, const JfvArchiveLimits& limits, std::uint64_t running_sum) {
    validate_name(entry.name_utf8, limits.maximum_name_bytes);
    if (entry.uncompressed_size > limits.maximum_entry_bytes ||
        entry.uncompressed_size > limits.maximum_aggregate_bytes - running_sum) {
        structural(QStringLiteral("Archive entry exceeds configured size limits."));
    }
}

// A sentinel never stands for itself: 0xFFFFFFFF already goes to ZIP64.
bool needs_zip64(std::uint64_t value) { return value >= k_u32_sentinel; }

std::uint64_t add_checked(std::uint64_t a, std::uint64_t b, const QString& message) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) {
        structural(message);
    }
    return a + b;
}

void put_u16(QByteArray& out, std::uint16_t value) {
    out.append(static_cast<char>(value & 0xFFu));
    out.append(static_cast<char>((value >> 8) & 0xFFu));
}

void put_u32(QByteArray& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.append(static_cast<char>((value >> shift) & 0xFFu));
    }
}

void put_u64(QByteArray& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.append(static_cast<char>((value >> shift) & 0xFFu));
    }
}

std::uint32_t field_u32(std::uint64_t value) {
    return needs_zip64(value) ? k_u32_sentinel : static_cast<std::uint32_t>(value);
}

QByteArray zip64_extra(std::initializer_list<std::uint64_t> values) {
    QByteArray extra;
    put_u16(extra, k_zip64_extra_id);
    put_u16(extra, static_cast<std::uint16_t>(8 * values.size()));
    for (const std::uint64_t value : values) {
        put_u64(extra, value);
    }
    return extra;
}

// The output as the archive sees it. Offsets are the count of bytes written
// since the call began, not the device position: a sequential device (a pipe)
// reports position 0 throughout, and offsets taken from it would silently
// corrupt the archive.
class ArchiveOutput {
public:
    explicit ArchiveOutput(QIODevice& device) : device_(device) {}

    void write_exact(const char* data, std::uint64_t size) {
        while (size > 0) {
            const qint64 request = static_cast<qint64>(std::min<std::uint64_t>(size, std::numeric_limits<qint64>::max()));
            const qint64 written = device_.write(data, request);
            if (written <= 0) {
                io(QStringLiteral("Could not write the .jfv archive: %1").arg(device_.errorString()));
            }
            data += written;
            size -= static_cast<std::uint64_t>(written);
            written_ = add_checked(written_, static_cast<std::uint64_t>(written),
                                   QStringLiteral("Archive entry exceeds configured size limits."));
        }
    }

    void write_exact(const QByteArray& bytes) {
        write_exact(bytes.constData(), static_cast<std::uint64_t>(bytes.size()));
    }

    std::uint64_t archive_position(const char* phrase) const {
        if (!device_.isSequential() && device_.pos() < 0) {
            io(QStringLiteral("Could not determine archive position while %1.").arg(QLatin1String(phrase)));
        }
        return written_;
    }

private:
    QIODevice& device_;
    std::uint64_t written_ = 0;
};

void write_local_header(ArchiveOutput& out, const WrittenEntry& written) {
    const JfvArchiveEntry& entry = written.entry;
    QByteArray header;
    header.reserve(30 + entry.name_utf8.size() + 20);
    put_u32(header, k_local_header_signature);
    put_u16(header, written.local_zip64 ? k_version_zip64 : k_version_store);
    put_u16(header, k_utf8_flag);
    put_u16(header, k_store_method);
    put_u16(header, k_dos_epoch_time);
    put_u16(header, k_dos_epoch_date);
    put_u32(header, entry.crc32);
    const std::uint32_t size_field = written.local_zip64 ? k_u32_sentinel : static_cast<std::uint32_t>(entry.uncompressed_size);
    put_u32(header, size_field);
    put_u32(header, size_field);
    const QByteArray extra =
        written.local_zip64 ? zip64_extra({entry.uncompressed_size, entry.uncompressed_size}) : QByteArray();
    put_u16(header, static_cast<std::uint16_t>(entry.name_utf8.size()));
    put_u16(header, static_cast<std::uint16_t>(extra.size()));
    header.append(entry.name_utf8);
    header.append(extra);
    out.write_exact(header);
}

void write_central_header(ArchiveOutput& out, const WrittenEntry& written) {
    const JfvArchiveEntry& entry = written.entry;
    const bool zip64 = written.central_size_zip64 || written.central_offset_zip64;
    QByteArray extra;
    if (written.central_size_zip64 && written.central_offset_zip64) {
        extra = zip64_extra({entry.uncompressed_size, entry.uncompressed_size, written.local_offset});
    } else if (written.central_size_zip64) {
        extra = zip64_extra({entry.uncompressed_size, entry.uncompressed_size});
    } else if (written.central_offset_zip64) {
        extra = zip64_extra({written.local_offset});
    }
    QByteArray header;
    header.reserve(46 + entry.name_utf8.size() + extra.size());
    put_u32(header, k_central_header_signature);
    put_u16(header, zip64 ? k_version_zip64 : k_version_store);
    put_u16(header, zip64 ? k_version_zip64 : k_version_store);
    put_u16(header, k_utf8_flag);
    put_u16(header, k_store_method);
    put_u16(header, k_dos_epoch_time);
    put_u16(header, k_dos_epoch_date);
    put_u32(header, entry.crc32);
    const std::uint32_t size_field =
        written.central_size_zip64 ? k_u32_sentinel : static_cast<std::uint32_t>(entry.uncompressed_size);
    put_u32(header, size_field);
    put_u32(header, size_field);
    put_u16(header, static_cast<std::uint16_t>(entry.name_utf8.size()));
    put_u16(header, static_cast<std::uint16_t>(extra.size()));
    put_u16(header, 0); // comment length
    put_u16(header, 0); // disk number start
    put_u16(header, 0); // internal attributes
    put_u32(header, 0); // external attributes
    put_u32(header, written.central_offset_zip64 ? k_u32_sentinel : static_cast<std::uint32_t>(written.local_offset));
    header.append(entry.name_utf8);
    header.append(extra);
    out.write_exact(header);
}

void write_directory(ArchiveOutput& out, const QList<WrittenEntry>& written) {
    const std::uint64_t directory_offset = out.archive_position("writing the central directory");
    for (const WrittenEntry& entry : written) {
        write_central_header(out, entry);
    }
    const std::uint64_t directory_size = out.archive_position("finishing the central directory") - directory_offset;
    const auto count = static_cast<std::uint64_t>(written.size());

    QByteArray tail;
    if (count >= k_u16_sentinel || needs_zip64(directory_offset) || needs_zip64(directory_size)) {
        const std::uint64_t zip64_end_offset = out.archive_position("writing ZIP64 metadata");
        put_u32(tail, k_zip64_eocd_signature);
        put_u64(tail, 44);
        put_u16(tail, k_version_zip64);
        put_u16(tail, k_version_zip64);
        put_u32(tail, 0);
        put_u32(tail, 0);
        put_u64(tail, count);
        put_u64(tail, count);
        put_u64(tail, directory_size);
        put_u64(tail, directory_offset);

        put_u32(tail, k_zip64_locator_signature);
        put_u32(tail, 0);
        put_u64(tail, zip64_end_offset);
        put_u32(tail, 1);
    }
    const std::uint16_t count_field = count >= k_u16_sentinel ? k_u16_sentinel : static_cast<std::uint16_t>(count);
    put_u32(tail, k_eocd_signature);
    put_u16(tail, 0);
    put_u16(tail, 0);
    put_u16(tail, count_field);
    put_u16(tail, count_field);
    put_u32(tail, field_u32(directory_size));
    put_u32(tail, field_u32(directory_offset));
    put_u16(tail, 0);
    out.write_exact(tail);
}

} // namespace

void JfvArchiveWriter::write(QIODevice& output, const QList<JfvArchiveWriteEntry>& entries,
                             const JfvArchiveLimits& limits) {
    require_open_for(output);
    validate_limits(limits);
    if (entries.isEmpty() || static_cast<std::uint64_t>(entries.size()) > limits.maximum_entries) {
        structural(QStringLiteral("Archive contains too many entries."));
    }

    ArchiveOutput out(output);
    QList<WrittenEntry> written;
    written.reserve(entries.size());
    QSet<QByteArray> names;
    names.reserve(entries.size());
    std::uint64_t running_sum = 0;

    // Each entry is validated just before it is written, so a bad later entry
    // fails after the earlier ones are on the device; the caller discards it.
    for (const JfvArchiveWriteEntry& entry : entries) {
        validate_entry(entry, limits, running_sum);
        if (!entry.producer) {
            structural(QStringLiteral("Archive entry producer is required."));
        }
        if (names.contains(entry.name_utf8)) {
            structural(QStringLiteral("Archive contains duplicate entry names."));
        }
        names.insert(entry.name_utf8);
        running_sum = add_checked(running_sum, entry.uncompressed_size,
                                  QStringLiteral("Archive entry exceeds configured size limits."));

        WrittenEntry record;
        record.entry = entry;
        record.local_offset = out.archive_position("writing a local entry");
        record.local_zip64 = needs_zip64(entry.uncompressed_size);
        record.central_size_zip64 = record.local_zip64;
        record.central_offset_zip64 = needs_zip64(record.local_offset);
        write_local_header(out, record);

        // The header already declares size and CRC-32; the sink refuses bytes
        // beyond the declaration and the totals are proved afterwards.
        std::uint64_t emitted = 0;
        std::uint32_t crc_register = k_crc32_preset;
        const JfvArchiveChunkSink sink = [&](const QByteArray& chunk, QString*) -> bool {
            const auto length = static_cast<std::uint64_t>(chunk.size());
            if (length > entry.uncompressed_size - emitted) {
                return false;
            }
            out.write_exact(chunk);
            emitted += length;
            crc_register = crc32_update(crc_register, chunk.constData(), static_cast<std::size_t>(length));
            return true;
        };
        QString error;
        if (!entry.producer(sink, &error)) {
            io(error.isEmpty() ? QStringLiteral("Archive entry producer failed.") : error);
        }
        if (emitted != entry.uncompressed_size || crc32_finish(crc_register) != entry.crc32) {
            structural(QStringLiteral("Archive entry producer did not match its declared size or CRC-32."));
        }
        written.append(std::move(record));
    }

    write_directory(out, written);
}

} // namespace jorvel::jfv
