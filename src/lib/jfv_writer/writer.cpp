/*
 * Writes a stored, uncompressed ZIP archive to an open device in one forward pass, never seeking
 * back. After checking the limits and the entry count, each entry in turn is validated, gets a
 * local header that already states its size and CRC-32, and pulls its bytes from its producer
 * through a sink that counts and checksums them against that statement. The finished entries are
 * then listed in the central directory, and the end records follow. ZIP64 fields and records are
 * added wherever a value reaches its field's sentinel. Every failure throws a JfvArchiveError,
 * leaving whatever was already written on the device.
 */
#include "writer.h"

#include "archive_common.h"
#include "crc32.h"

#include <QIODevice>
#include <QSet>

#include <algorithm>
#include <limits>

namespace jorvel::jfv {

// The message is converted to std::string so that what() returns it.
JfvArchiveError::JfvArchiveError(JfvArchiveErrorCategory category, const QString& message)
    : std::runtime_error(message.toStdString()), category_(category) {}

JfvArchiveError::~JfvArchiveError() = default;

namespace {

using namespace archive_common;

// The name length field has 16 bits.
constexpr std::uint64_t k_maximum_stored_name_bytes = 0xFFFF;

// Keeps what the central directory needs about an entry once its bytes are out.
struct WrittenEntry {
    JfvArchiveEntry entry;
    // The byte count written before this entry's local header, which is the offset its central
    // header points back to.
    std::uint64_t local_offset = 0;
    bool local_zip64 = false;
    bool central_size_zip64 = false;
    bool central_offset_zip64 = false;
};

// These writers emit least-significant byte first, the ZIP byte order, whatever the host order.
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

// 0xFFFFFFFE is written as is, while 0xFFFFFFFF and above become the sentinel.
std::uint32_t field_u32(std::uint64_t value) {
    return needs_zip64(value) ? k_u32_sentinel : static_cast<std::uint32_t>(value);
}

QByteArray zip64_extra(std::initializer_list<std::uint64_t> values) {
    QByteArray extra;
    put_u16(extra, k_zip64_extra_id);
    // Each value takes 8 bytes, so three values declare 24 and the whole block is 28 bytes. The
    // order of values must match the order of the sentinel fields in the header.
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
            // A single write call takes a qint64, so very large spans are cut into requests that
            // fit it.
            const qint64 request =
                static_cast<qint64>(std::min<std::uint64_t>(size, std::numeric_limits<qint64>::max()));
            const qint64 written = device_.write(data, request);
            // A device may write fewer bytes than asked, so the loop continues from where it
            // stopped. Zero or a negative count is treated as failure, and the device's own error
            // text goes into the message.
            if (written <= 0) {
                io(QStringLiteral("Could not write the .jfv archive: %1").arg(device_.errorString()));
            }
            data += written;
            size -= static_cast<std::uint64_t>(written);
            written_ = add_checked(written_, static_cast<std::uint64_t>(written));
        }
    }

    void write_exact(const QByteArray& bytes) {
        write_exact(bytes.constData(), static_cast<std::uint64_t>(bytes.size()));
    }

    std::uint64_t archive_position(const char* phrase) const {
        // Only a random-access device reporting a negative position counts as a failure. A
        // sequential device is never asked, and the offset always comes from the byte count.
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
    // That is 30 fixed header bytes, the name, and room for a ZIP64 extra block of 4 header bytes
    // and two 8-byte sizes.
    header.reserve(30 + entry.name_utf8.size() + 20);
    put_u32(header, k_local_header_signature);
    put_u16(header, written.local_zip64 ? k_version_zip64 : k_version_store);
    put_u16(header, k_utf8_flag);
    put_u16(header, k_store_method);
    put_u16(header, k_dos_epoch_time);
    put_u16(header, k_dos_epoch_date);
    put_u32(header, entry.crc32);
    // Under the store method the compressed and uncompressed sizes are equal, so one value fills
    // both fields. The local ZIP64 block carries sizes only, never the offset.
    const std::uint32_t size_field = written.local_zip64 ? k_u32_sentinel
                                                         : static_cast<std::uint32_t>(entry.uncompressed_size);
    put_u32(header, size_field);
    put_u32(header, size_field);
    const QByteArray extra = written.local_zip64 ? zip64_extra({entry.uncompressed_size, entry.uncompressed_size})
                                                 : QByteArray();
    // The cast cannot truncate, because write() validates names against a limit capped at 0xFFFF
    // bytes.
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
    // The version-made-by and version-needed fields both take the ZIP64 version whenever any field
    // of this header needed ZIP64.
    put_u16(header, zip64 ? k_version_zip64 : k_version_store);
    put_u16(header, zip64 ? k_version_zip64 : k_version_store);
    put_u16(header, k_utf8_flag);
    put_u16(header, k_store_method);
    put_u16(header, k_dos_epoch_time);
    put_u16(header, k_dos_epoch_date);
    put_u32(header, entry.crc32);
    const std::uint32_t size_field = written.central_size_zip64 ? k_u32_sentinel
                                                                : static_cast<std::uint32_t>(entry.uncompressed_size);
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
    // The directory offset and size come from the output's byte count, so they stay correct on a
    // pipe.
    const std::uint64_t directory_offset = out.archive_position("writing the central directory");
    for (const WrittenEntry& entry : written) {
        write_central_header(out, entry);
    }
    const std::uint64_t directory_size = out.archive_position("finishing the central directory") - directory_offset;
    const auto count = static_cast<std::uint64_t>(written.size());

    QByteArray tail;
    // 65535 entries already triggers ZIP64, because the 16-bit count field keeps 0xFFFF as its
    // sentinel.
    if (count >= k_u16_sentinel || needs_zip64(directory_offset) || needs_zip64(directory_size)) {
        const std::uint64_t zip64_end_offset = out.archive_position("writing ZIP64 metadata");
        put_u32(tail, k_zip64_eocd_signature);
        // 44 is the length of the record after its signature and this size field: 2+2+4+4+8+8+8+8
        // bytes.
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
        // The locator points back at the ZIP64 end record whose offset was captured just above. It
        // names disk 0 and declares one disk in total.
        put_u64(tail, zip64_end_offset);
        put_u32(tail, 1);
    }
    // The plain end record is always written. Its count, size and offset fields hold sentinels
    // whenever the ZIP64 record carries the real values.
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
    require_open_for(output, QIODevice::WriteOnly);
    validate_limits(limits);
    // An empty entry list is refused with the same error as a list over the entry limit.
    if (entries.isEmpty() || static_cast<std::uint64_t>(entries.size()) > limits.maximum_entries) {
        structural(QStringLiteral("Archive contains too many entries."));
    }

    ArchiveOutput out(output);
    QList<WrittenEntry> written;
    written.reserve(entries.size());
    QSet<QByteArray> names;
    names.reserve(entries.size());
    std::uint64_t running_sum = 0;
    // The writer also refuses a name its 16-bit length field cannot hold,
    // whatever the caller's name limit says.
    JfvArchiveLimits entry_limits = limits;
    // A caller limit of 100000 becomes 65535, while a caller limit of 200 stays 200.
    entry_limits.maximum_name_bytes = std::min(limits.maximum_name_bytes, k_maximum_stored_name_bytes);

    // Each entry is validated just before it is written, so a bad later entry
    // fails after the earlier ones are on the device; the caller discards it.
    for (const JfvArchiveWriteEntry& entry : entries) {
        validate_entry(entry.name_utf8, entry.uncompressed_size, entry_limits, running_sum);
        if (!entry.producer) {
            structural(QStringLiteral("Archive entry producer is required."));
        }
        // Names are compared byte for byte, so only exact duplicates are caught.
        if (names.contains(entry.name_utf8)) {
            structural(QStringLiteral("Archive contains duplicate entry names."));
        }
        names.insert(entry.name_utf8);
        // validate_entry has just checked that this size fits under the aggregate limit, so
        // running_sum never exceeds it, which validate_entry's subtraction relies on.
        running_sum = add_checked(running_sum, entry.uncompressed_size);

        WrittenEntry record;
        record.entry = entry;
        // The offset is taken before the local header is written, because the central header must
        // point at the header itself.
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
            // emitted never passes the declared size, so this subtraction cannot wrap. With 10
            // bytes declared and 8 already emitted, a 3-byte chunk gives 3 > 2 and is refused
            // without writing anything.
            if (length > entry.uncompressed_size - emitted) {
                return false;
            }
            out.write_exact(chunk);
            emitted += length;
            crc_register = crc32_update(crc_register, chunk.constData(), static_cast<std::size_t>(length));
            return true;
        };
        QString error;
        // The producer's own message is used when it set one. Otherwise a generic message is
        // raised, with the Io category in both cases.
        if (!entry.producer(sink, &error)) {
            io(error.isEmpty() ? QStringLiteral("Archive entry producer failed.") : error);
        }
        // Too few bytes, or bytes whose checksum differs from the declared CRC-32, are caught only
        // here, after the data is already on the device.
        if (emitted != entry.uncompressed_size || crc32_finish(crc_register) != entry.crc32) {
            structural(QStringLiteral("Archive entry producer did not match its declared size or CRC-32."));
        }
        // An entry is recorded only after it passes verification, so the directory lists exactly
        // the written entries, in input order.
        written.append(std::move(record));
    }

    write_directory(out, written);
}

} // namespace jorvel::jfv
