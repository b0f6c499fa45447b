/*
 * Checks that a .jfv archive is a canonical, uncompressed ZIP and then streams each entry's data
 * to a consumer. JfvArchiveReader::read runs the steps in a fixed order: it checks the input,
 * makes a first pass over every local header and its data (checking names, limits and CRC-32),
 * then checks that the central directory restates those headers one for one and that the end
 * records match. Only after all of that, and after the optional check of the expected name order,
 * does it seek back and hand each entry's data to the consumer in 64 KiB pieces. Both passes reuse
 * one buffer, so memory use stays flat whatever the entry sizes are.
 */
#include "jfv_archive.h"

#include "archive_common.h"
#include "crc32.h"

#include <QIODevice>
#include <QSet>

#include <algorithm>
#include <array>
#include <span>

namespace jorvel::verification {
namespace {

using jorvel::jfv::JfvArchiveEntry;
using jorvel::jfv::JfvArchiveLimits;

using namespace jorvel::jfv::archive_common;

// Size of the one read buffer used by both passes. Entry data is read and handed over in pieces of
// at most this many bytes.
constexpr qint64 k_stream_buffer_bytes = 65536;

// One local entry as pass 1 checked it. It keeps what the central header is compared against and
// where pass 2 must seek to.
struct LocalEntry {
    JfvArchiveEntry entry;
    // Position of the entry's local header signature. The central directory's offset field must
    // equal it.
    std::uint64_t local_offset = 0;
    // Position of the first data byte, just after the name and extra field. Pass 2 seeks here to
    // read the data again.
    std::uint64_t data_offset = 0;
    std::uint16_t version_needed = 0;
    QByteArray extra;
};

// A read error is reported like a truncated file: either way the archive
// cannot be proved whole.
void read_exact(QIODevice& device, char* data, qint64 length) {
    // device.read may return fewer bytes than asked, so it loops until the whole length is read. A
    // return of 0 (end of file) or -1 (error) stops the read through structural.
    while (length > 0) {
        const qint64 got = device.read(data, length);
        if (got <= 0) {
            structural(QStringLiteral("Archive ends unexpectedly."));
        }
        data += got;
        length -= got;
    }
}

// The buffer is allocated uninitialized because read_exact fills every byte or fails.
QByteArray read_exact(QIODevice& device, qint64 length) {
    QByteArray bytes(length, Qt::Uninitialized);
    read_exact(device, bytes.data(), length);
    return bytes;
}

// The position of the next byte to read, as an unsigned offset. A negative pos() is reported as an
// I/O failure naming the step given in phrase.
std::uint64_t archive_position(const QIODevice& device, const char* phrase) {
    const qint64 position = device.pos();
    if (position < 0) {
        io(QStringLiteral("Could not determine archive position while %1.").arg(QLatin1String(phrase)));
    }
    return static_cast<std::uint64_t>(position);
}

// Fixed-size records are read into arrays of their exact size, so the record
// length is a constant wherever one of its fields is decoded.
template <std::size_t N>
using Record = std::array<unsigned char, N>;

template <std::size_t N>
Record<N> read_record(QIODevice& device) {
    // N is fixed at compile time, so every field offset decoded from the record is checked against
    // a known length.
    Record<N> record;
    read_exact(device, reinterpret_cast<char*>(record.data()), static_cast<qint64>(N));
    return record;
}

using Bytes = std::span<const unsigned char>;

// Views the QByteArray's bytes as unsigned, so the shifts in read_u16 and read_u32 do not
// sign-extend bytes of 0x80 or more.
Bytes bytes_of(const QByteArray& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Little-endian, as ZIP stores it: the bytes 0x34, 0x12 give 0x1234.
std::uint16_t read_u16(Bytes bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t read_u32(Bytes bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The low 32 bits come first: the 8 bytes at `at` give low | high << 32.
std::uint64_t read_u64(Bytes bytes, std::size_t at) {
    return static_cast<std::uint64_t>(read_u32(bytes, at)) |
           (static_cast<std::uint64_t>(read_u32(bytes, at + 4)) << 32);
}

// Consumes exactly four bytes and reads them as a little-endian signature.
std::uint32_t read_signature(QIODevice& device) { return read_u32(read_record<4>(device), 0); }

// Exactly one ZIP64 extra field carrying `count` values, nothing else.
QList<std::uint64_t> parse_only_zip64_extra(const QByteArray& extra, int count) {
    // The size must be exact. For count 2 the extra field is 20 bytes: the ID, a data size of 16,
    // then two u64 values at offsets 4 and 12. Any other field, any padding, or a second field
    // makes the length differ, and the archive is refused.
    const Bytes bytes = bytes_of(extra);
    if (extra.size() != 4 + 8 * count || read_u16(bytes, 0) != k_zip64_extra_id || read_u16(bytes, 2) != 8 * count) {
        structural(QStringLiteral("ZIP64 extra field is invalid or noncanonical."));
    }
    QList<std::uint64_t> values;
    values.reserve(count);
    for (int i = 0; i < count; ++i) {
        values.append(read_u64(bytes, static_cast<std::size_t>(4 + 8 * i)));
    }
    return values;
}

// Reading one more byte rather than comparing against a size also works for
// devices that cannot report one.
void require_at_end(QIODevice& device) {
    // A read of 0 bytes means end of file, which is the only accepted outcome.
    char extra = 0;
    const qint64 got = device.read(&extra, 1);
    if (got > 0) {
        structural(QStringLiteral("Archive has trailing data."));
    }
    if (got < 0) {
        structural(QStringLiteral("Archive ends unexpectedly."));
    }
}

// Computes the entry's CRC-32 block by block; data is never held whole.
std::uint32_t crc32_of_data(QIODevice& device, std::uint64_t size, QByteArray& block) {
    // Reads in order, so it leaves the device positioned right after the entry's data, where the
    // next signature starts. For example, 150000 bytes are read as 65536, 65536 and 18928.
    std::uint32_t crc_register = jorvel::jfv::k_crc32_preset;
    while (size > 0) {
        const qint64 length = static_cast<qint64>(std::min<std::uint64_t>(size, k_stream_buffer_bytes));
        read_exact(device, block.data(), length);
        crc_register = jorvel::jfv::crc32_update(crc_register, block.constData(), static_cast<std::size_t>(length));
        size -= static_cast<std::uint64_t>(length);
    }
    return jorvel::jfv::crc32_finish(crc_register);
}

// Reads one local entry whose signature is already consumed. It checks the header's fixed fields,
// the names and the limits, then reads the data through its CRC-32. running_sum is the total
// uncompressed size of the earlier entries, and names collects every name seen so far.
LocalEntry read_local_entry(QIODevice& device, std::uint64_t local_offset, const JfvArchiveLimits& limits,
                            std::uint64_t running_sum, QSet<QByteArray>& names, QByteArray& block) {
    // The 26 bytes after the signature: version 0, flags 2, method 4, time 6, date 8, CRC 10,
    // compressed size 14, uncompressed size 18, name length 22, extra length 24.
    const Record<26> header = read_record<26>(device);
    const std::uint16_t version_needed = read_u16(header, 0);
    const std::uint16_t flags = read_u16(header, 2);
    const std::uint16_t method = read_u16(header, 4);
    const std::uint16_t time = read_u16(header, 6);
    const std::uint16_t date = read_u16(header, 8);
    const std::uint32_t crc = read_u32(header, 10);
    const std::uint32_t compressed = read_u32(header, 14);
    const std::uint32_t uncompressed = read_u32(header, 18);
    const std::uint16_t name_length = read_u16(header, 22);
    const std::uint16_t extra_length = read_u16(header, 24);
    // Only one encoding per entry is accepted: stored, UTF-8 flag alone, the fixed DOS time and
    // date, and a nonempty name.
    if ((version_needed != k_version_store && version_needed != k_version_zip64) || flags != k_utf8_flag ||
        method != k_store_method || time != k_dos_epoch_time || date != k_dos_epoch_date || name_length == 0) {
        structural(QStringLiteral("Local ZIP entry header is noncanonical."));
    }

    LocalEntry local;
    local.local_offset = local_offset;
    local.version_needed = version_needed;
    local.entry.name_utf8 = read_exact(device, name_length);
    local.extra = read_exact(device, extra_length);
    local.entry.crc32 = crc;

    // A sentinel in either size field means the real sizes are in the ZIP64 extra field. Both
    // fields must then hold the sentinel, and the version must be the ZIP64 one.
    if (compressed == k_u32_sentinel || uncompressed == k_u32_sentinel) {
        if (compressed != k_u32_sentinel || uncompressed != k_u32_sentinel || version_needed != k_version_zip64) {
            structural(QStringLiteral("Local ZIP64 entry is inconsistent."));
        }
        const QList<std::uint64_t> values = parse_only_zip64_extra(local.extra, 2);
        // Stored data has equal sizes. A ZIP64 record for a size that fits in 32 bits is refused
        // as noncanonical.
        if (values[0] != values[1] || !needs_zip64(values[0])) {
            structural(QStringLiteral("Local ZIP64 entry is invalid or unnecessary."));
        }
        local.entry.uncompressed_size = values[0];
    } else {
        // Without sentinels, the entry must carry no extra field at all and must name the plain
        // store version.
        if (extra_length != 0 || compressed != uncompressed || version_needed != k_version_store) {
            structural(QStringLiteral("Local ZIP entry has unsupported extra fields or sizes."));
        }
        local.entry.uncompressed_size = uncompressed;
    }

    // Limits and duplicates are settled before a byte of data is read.
    validate_entry(local.entry.name_utf8, local.entry.uncompressed_size, limits, running_sum);
    // Duplicates are compared by their exact UTF-8 bytes.
    if (names.contains(local.entry.name_utf8)) {
        structural(QStringLiteral("Archive contains duplicate entry names."));
    }
    names.insert(local.entry.name_utf8);

    // Recorded before the data is read, since crc32_of_data moves the position to the data's end.
    local.data_offset = archive_position(device, "reading entry data");
    if (crc32_of_data(device, local.entry.uncompressed_size, block) != crc) {
        structural(QStringLiteral("Archive entry CRC-32 does not match."));
    }
    return local;
}

// Reads one central header whose signature is already consumed. It checks the header's own
// canonical form, then checks that its name, size, CRC-32 and offset equal those of the matching
// local entry.
void read_central_header(QIODevice& device, const LocalEntry& local) {
    // The 42 bytes after the signature. The fields follow the local layout shifted by two for
    // version made by, then add comment length 28, disk 30, internal attributes 32, external
    // attributes 34 and local offset 38.
    const Record<42> header = read_record<42>(device);
    const std::uint16_t version_made_by = read_u16(header, 0);
    const std::uint16_t version_needed = read_u16(header, 2);
    const std::uint16_t flags = read_u16(header, 4);
    const std::uint16_t method = read_u16(header, 6);
    const std::uint16_t time = read_u16(header, 8);
    const std::uint16_t date = read_u16(header, 10);
    const std::uint32_t crc = read_u32(header, 12);
    const std::uint32_t compressed = read_u32(header, 16);
    const std::uint32_t uncompressed = read_u32(header, 20);
    const std::uint16_t name_length = read_u16(header, 24);
    const std::uint16_t extra_length = read_u16(header, 26);
    const std::uint16_t comment_length = read_u16(header, 28);
    const std::uint16_t disk_start = read_u16(header, 30);
    const std::uint16_t internal_attributes = read_u16(header, 32);
    const std::uint32_t external_attributes = read_u32(header, 34);
    const std::uint32_t offset_field = read_u32(header, 38);
    const auto known_version = [](std::uint16_t v) { return v == k_version_store || v == k_version_zip64; };
    if (!known_version(version_made_by) || !known_version(version_needed) || flags != k_utf8_flag ||
        date != k_dos_epoch_date || method != k_store_method || time != k_dos_epoch_time || comment_length != 0 ||
        disk_start != 0 || internal_attributes != 0 || external_attributes != 0) {
        structural(QStringLiteral("Central ZIP entry header is noncanonical."));
    }
    const QByteArray name = read_exact(device, name_length);
    const QByteArray extra = read_exact(device, extra_length);

    std::uint64_t size = uncompressed;
    std::uint64_t offset = offset_field;
    // Sizes and the offset can each need ZIP64 separately. Either one forces the ZIP64 version in
    // both version fields.
    const bool size_sentinel = compressed == k_u32_sentinel || uncompressed == k_u32_sentinel;
    const bool offset_sentinel = offset_field == k_u32_sentinel;
    if (size_sentinel || offset_sentinel) {
        if ((compressed == k_u32_sentinel) != (uncompressed == k_u32_sentinel) || version_made_by != k_version_zip64 ||
            version_needed != k_version_zip64) {
            structural(QStringLiteral("Central ZIP64 entry is inconsistent."));
        }
        // The extra field holds only the values whose fields are sentinels, in order. With both it
        // holds 3 values (sizes at 0 and 1, offset at 2). With the offset alone it holds 1 value,
        // and next stays 0.
        const QList<std::uint64_t> values =
            parse_only_zip64_extra(extra, (size_sentinel ? 2 : 0) + (offset_sentinel ? 1 : 0));
        qsizetype next = 0;
        if (size_sentinel) {
            if (values[0] != values[1] || !needs_zip64(values[0])) {
                structural(QStringLiteral("Central ZIP64 size values are invalid or unnecessary."));
            }
            size = values[0];
            next = 2;
        }
        if (offset_sentinel) {
            if (!needs_zip64(values[next])) {
                structural(QStringLiteral("Central ZIP64 offset is invalid or unnecessary."));
            }
            offset = values[next];
        }
        // When only the offset is in ZIP64, the 32-bit sizes still have to agree with each other.
        if (!size_sentinel && compressed != uncompressed) {
            structural(QStringLiteral("Central ZIP entry has unsupported extra fields or sizes."));
        }
    } else if (extra_length != 0 || version_made_by != k_version_store || version_needed != k_version_store ||
               compressed != uncompressed) {
        structural(QStringLiteral("Central ZIP entry has unsupported extra fields or sizes."));
    }

    // The offset check ties this header to the local header actually found at that position, not
    // only to a matching name.
    if (name != local.entry.name_utf8 || size != local.entry.uncompressed_size || crc != local.entry.crc32 ||
        offset != local.local_offset) {
        structural(QStringLiteral("Local and central ZIP entry metadata differ."));
    }
}

// The end-of-archive fields in 64-bit form, whichever record supplied them. zip64 records whether
// the ZIP64 end record and locator were present.
struct EndRecords {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t comment_length = 0;
    bool zip64 = false;
};

// Reads the record right after the central directory. Its signature decides between the ZIP64
// sequence (ZIP64 end record, locator, terminal end record) and a single classic end record.
// entry_count and directory_end come from the passes and are checked inside the ZIP64 sequence.
EndRecords read_end_records(QIODevice& device, std::uint64_t entry_count, std::uint64_t directory_end) {
    const std::uint32_t signature = read_signature(device);
    EndRecords records;

    if (signature == k_zip64_eocd_signature) {
        records.zip64 = true;
        // Offsets: record size 0 (must be 44, the 52 bytes less the 8-byte size field itself),
        // versions 8 and 10, disks 12 and 16, entries on disk 20, total entries 28, directory size
        // 36, directory offset 44.
        const Record<52> zip64_end = read_record<52>(device);
        const std::uint64_t entries_on_disk = read_u64(zip64_end, 20);
        if (read_u64(zip64_end, 0) != 44 || read_u16(zip64_end, 8) != k_version_zip64 ||
            read_u16(zip64_end, 10) != k_version_zip64 || read_u32(zip64_end, 12) != 0 ||
            read_u32(zip64_end, 16) != 0 || entries_on_disk != entry_count ||
            read_u64(zip64_end, 28) != entries_on_disk) {
            structural(QStringLiteral("ZIP64 end record is invalid."));
        }
        records.entry_count = entries_on_disk;
        records.directory_size = read_u64(zip64_end, 36);
        records.directory_offset = read_u64(zip64_end, 44);

        const Record<20> locator = read_record<20>(device);
        // The locator must name disk 0 and one disk in total, and it must point at directory_end,
        // because the ZIP64 end record is required to follow the directory directly.
        if (read_u32(locator, 0) != k_zip64_locator_signature || read_u32(locator, 4) != 0 ||
            read_u64(locator, 8) != directory_end || read_u32(locator, 16) != 1) {
            structural(QStringLiteral("ZIP64 locator is invalid."));
        }

        if (read_signature(device) != k_eocd_signature) {
            structural(QStringLiteral("ZIP64 archive is missing its terminal end record."));
        }
        const Record<18> end = read_record<18>(device);
        // Each field holds its sentinel exactly when its own value needs it.
        const auto count_ok = [&](std::uint16_t field) {
            // For example, with 70000 entries both count fields must hold the sentinel. With 12
            // entries both must read 12.
            return records.entry_count >= k_u16_sentinel ? field == k_u16_sentinel : field == records.entry_count;
        };
        const auto value_ok = [](std::uint32_t field, std::uint64_t value) {
            return needs_zip64(value) ? field == k_u32_sentinel : field == value;
        };
        if (!count_ok(read_u16(end, 4)) || !count_ok(read_u16(end, 6)) ||
            !value_ok(read_u32(end, 8), records.directory_size) ||
            !value_ok(read_u32(end, 12), records.directory_offset)) {
            structural(QStringLiteral("ZIP64 terminal end record is invalid."));
        }
        records.disk = read_u16(end, 0);
        records.directory_disk = read_u16(end, 2);
        records.comment_length = read_u16(end, 16);
    } else if (signature == k_eocd_signature) {
        const Record<18> end = read_record<18>(device);
        // The entries-on-disk and total-entries counts must agree. The remaining fields are
        // checked against the passes in check_end_records.
        if (read_u16(end, 4) != read_u16(end, 6)) {
            structural(QStringLiteral("Archive end record entry counts differ."));
        }
        records.disk = read_u16(end, 0);
        records.directory_disk = read_u16(end, 2);
        records.entry_count = read_u16(end, 6);
        records.directory_size = read_u32(end, 8);
        records.directory_offset = read_u32(end, 12);
        records.comment_length = read_u16(end, 16);
    } else {
        structural(QStringLiteral("Archive end record is missing."));
    }
    return records;
}

// Compares the end records with what the passes measured, and requires ZIP64 end records exactly
// when a count or offset overflows the classic fields. For example, a directory from 1000 to 1250
// must record offset 1000 and size 250.
void check_end_records(const EndRecords& records, std::uint64_t entry_count, std::uint64_t directory_offset,
                       std::uint64_t directory_end) {
    if (records.disk != 0 || records.directory_disk != 0 || records.comment_length != 0) {
        structural(QStringLiteral("Archive end record is inconsistent."));
    }
    if (records.directory_offset != directory_offset || records.entry_count != entry_count ||
        records.directory_size != directory_end - directory_offset) {
        structural(QStringLiteral("Archive end record is inconsistent."));
    }
    const bool zip64_needed = entry_count >= k_u16_sentinel || needs_zip64(directory_offset) ||
                              needs_zip64(directory_end - directory_offset);
    if (records.zip64 && !zip64_needed) {
        structural(QStringLiteral("Archive has redundant ZIP64 end records."));
    }
    if (!records.zip64 && zip64_needed) {
        structural(QStringLiteral("Archive requires ZIP64 records."));
    }
}

// The input is open for reading and seekable, since data is read twice, and
// the limits are ones an archive can be held to.
void require_readable_input(QIODevice& input, const JfvArchiveLimits& limits) {
    require_open_for(input, QIODevice::ReadOnly);
    validate_limits(limits);
    // Sequential devices are refused because pass 2 seeks back to data offsets. The seek to 0 also
    // makes reading start at the archive's first byte.
    if (input.isSequential() || !input.seek(0)) {
        io(QStringLiteral("The .jfv archive input must be seekable."));
    }
}

// What the first pass proved: every local entry in order, data included, and
// where the central directory starts.
struct LocalEntries {
    // The entries and their total uncompressed size, returned to the caller once everything is
    // checked.
    JfvArchiveReadResult result;
    QList<LocalEntry> locals;
    std::uint64_t directory_offset = 0;
};

// Pass 1: every local entry, in order, data included, up to the first central
// header, whose signature is then already read.
LocalEntries read_local_entries(QIODevice& input, const JfvArchiveLimits& limits, QByteArray& block) {
    // The names set lives only for this pass and is shared by every read_local_entry call to find
    // duplicates.
    LocalEntries scanned;
    QSet<QByteArray> names;
    for (;;) {
        const std::uint64_t position = archive_position(input, "reading a local entry");
        const std::uint32_t signature = read_signature(input);
        // A central header counts as the end of the local entries only after at least one entry,
        // so an archive with no entries is refused here.
        if (signature == k_central_header_signature && !scanned.locals.isEmpty()) {
            scanned.directory_offset = position;
            return scanned;
        }
        if (signature != k_local_header_signature) {
            structural(QStringLiteral("Expected a local ZIP entry header."));
        }
        // Counted before the header is read, so an archive of very many tiny
        // entries is refused at the limit rather than after.
        if (static_cast<std::uint64_t>(scanned.locals.size()) >= limits.maximum_entries) {
            structural(QStringLiteral("Archive contains too many entries."));
        }
        // The running total passed in excludes this entry. add_checked then adds its size.
        LocalEntry local =
            read_local_entry(input, position, limits, scanned.result.aggregate_uncompressed_bytes, names, block);
        scanned.result.aggregate_uncompressed_bytes =
            add_checked(scanned.result.aggregate_uncompressed_bytes, local.entry.uncompressed_size);
        scanned.result.entries.append(local.entry);
        scanned.locals.append(std::move(local));
    }
}

// The central directory must restate the local entries one for one; the
// first signature was read at the end of pass 1.
void read_central_directory(QIODevice& input, const QList<LocalEntry>& locals) {
    // Each central header is paired with the local entry at the same index, so any reordering
    // makes the metadata comparison fail.
    for (qsizetype i = 0; i < locals.size(); ++i) {
        if (i > 0 && read_signature(input) != k_central_header_signature) {
            structural(QStringLiteral("Central ZIP entry header is missing."));
        }
        read_central_header(input, locals[i]);
    }
}

// The end records after the directory agree with what was read, and nothing
// follows them.
void read_end_of_archive(QIODevice& input, std::uint64_t entry_count, std::uint64_t directory_offset) {
    // The directory ends where the end records begin, which is the current position after the last
    // central header.
    const std::uint64_t directory_end = archive_position(input, "reading the central directory");
    const EndRecords records = read_end_records(input, entry_count, directory_end);
    check_end_records(records, entry_count, directory_offset, directory_end);
    require_at_end(input);
}

// An empty expected list turns this check off. Otherwise names and count must match exactly, in
// order.
void require_expected_names(const QList<QByteArray>& expected, const QList<JfvArchiveEntry>& entries) {
    if (expected.isEmpty()) {
        return;
    }
    bool same = expected.size() == entries.size();
    for (qsizetype i = 0; same && i < entries.size(); ++i) {
        same = expected[i] == entries[i].name_utf8;
    }
    if (!same) {
        structural(QStringLiteral("Archive entries do not match the expected canonical order."));
    }
}

// Pass 2: each entry's data read again, block by block, into the one block
// and handed over.
void hand_over_data(QIODevice& input, const QList<LocalEntry>& locals, const JfvArchiveChunkConsumer& consumer,
                    QByteArray& block) {
    for (const LocalEntry& local : locals) {
        // The offsets were validated in pass 1, so a failed seek here is an I/O failure rather
        // than a structural one.
        if (!input.seek(static_cast<qint64>(local.data_offset))) {
            io(QStringLiteral("Could not seek to validated archive entry data."));
        }
        std::uint64_t remaining = local.entry.uncompressed_size;
        while (remaining > 0) {
            const qint64 length = static_cast<qint64>(std::min<std::uint64_t>(remaining, k_stream_buffer_bytes));
            // Writing through data() detaches the block if the consumer
            // kept the previous chunk, so a kept chunk is never overwritten.
            block.resize(length);
            read_exact(input, block.data(), length);
            QString error;
            // The consumer can stop the read by returning false. Its error text is used if it gave
            // one, otherwise a generic message.
            if (!consumer(local.entry, block, &error)) {
                io(error.isEmpty() ? QStringLiteral("Archive consumer failed.") : error);
            }
            remaining -= static_cast<std::uint64_t>(length);
        }
    }
}

} // namespace

// The input is read from position 0 whatever its position on entry. Without a consumer the archive
// is only validated, and the result is returned without pass 2.
JfvArchiveReadResult JfvArchiveReader::read(QIODevice& input, const JfvArchiveReadOptions& options,
                                            const JfvArchiveChunkConsumer& consumer) {
    require_readable_input(input, options.limits);
    // One block for all the data of both passes, so none is ever held whole.
    QByteArray block(k_stream_buffer_bytes, Qt::Uninitialized);
    LocalEntries scanned = read_local_entries(input, options.limits, block);
    read_central_directory(input, scanned.locals);
    read_end_of_archive(input, static_cast<std::uint64_t>(scanned.locals.size()), scanned.directory_offset);
    require_expected_names(options.expected_entry_names, scanned.result.entries);
    // Only now, with the whole archive proved, does data leave.
    if (consumer) {
        hand_over_data(input, scanned.locals, consumer, block);
    }
    return std::move(scanned.result);
}

} // namespace jorvel::verification
