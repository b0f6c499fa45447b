/*
 * Supports the archive container tests by building archives, reading them back and turning writer
 * or reader exceptions into comparable Failure values. Writer entries come either from in-memory
 * bytes or from a long zero run plus a tail, and both stream through a producer lambda in
 * fixed-size chunks. RawArchive assembles ZIP records field by field, so a test can override
 * single lengths, offsets and counts to build malformed input. External tools are run as
 * subprocesses that check or list the result. A set of QIODevice subclasses simulates sequential
 * input, full disks, failing reads and seeks, and large archives that are mostly zeros, kept in
 * memory or in a sparse file.
 */
#include "container_test_support.h"

#include "crc32.h"
#include "deadline.h"

#include <QBuffer>
#include <gtest/gtest.h>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

namespace jfv_container_test {

JfvArchiveLimits test_limits() { return {70000, 1024, 1u << 24, 1u << 26}; }

JfvArchiveLimits engine_limits() { return {65535, 1024, 134217744, std::uint64_t{1} << 52}; }

// Only JfvArchiveError is caught and turned into its category plus its what() text; any other
// exception propagates, and a call that returns normally yields nullopt.
std::optional<Failure> failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const JfvArchiveError& error) {
        return Failure{error.category(), QString::fromUtf8(error.what())};
    }
    return std::nullopt;
}

Failure structural(const char* message) { return {JfvArchiveErrorCategory::Structural, QString::fromUtf8(message)}; }

Failure io(const char* message) { return {JfvArchiveErrorCategory::Io, QString::fromUtf8(message)}; }

std::string describe(const std::optional<Failure>& failure) {
    if (!failure) {
        return "success";
    }
    // Any category other than Structural or Io is printed as "Cleanup", so an unexpected category
    // value is reported under that name too.
    const char* category = failure->category == JfvArchiveErrorCategory::Structural ? "Structural"
                           : failure->category == JfvArchiveErrorCategory::Io       ? "Io"
                                                                                    : "Cleanup";
    return std::string(category) + ": " + failure->message.toStdString();
}

// Each case pairs a raw name with the exact message the reader must raise, and a null message
// means the name must be accepted; the list is built once and reused through the function-local
// static.
const QList<NameCase>& name_cases() {
    static const char* const invalid = "Archive entry name is invalid.";
    static const char* const not_utf8 = "Archive entry name is not canonical UTF-8.";
    static const char* const traversal = "Archive entry name contains a traversal component.";
    static const QList<NameCase> cases = {
        {"a", nullptr},
        {"dir/file", nullptr},
        {"1:/a", nullptr},
        {"C:a", nullptr},
        {"C:", nullptr},
        {"A", nullptr},
        {"...", nullptr},
        {".a/b..", nullptr},
        {"\xC3\xA9", nullptr},         // U+00E9
        {"\xEF\xBF\xBD", nullptr},     // U+FFFD itself
        {"\xEF\xBF\xBE", nullptr},     // a noncharacter
        {"a\xEF\xBB\xBF", nullptr},    // U+FEFF after the start
        {"\xF0\x9F\x98\x80", nullptr}, // four bytes
        {"\xF4\x8F\xBF\xBF", nullptr}, // U+10FFFF
        {QByteArray(64, 'n'), nullptr},
        {QByteArray(65, 'n'), invalid},
        {QByteArray("a\0b", 3), invalid},
        {"/a", invalid},
        {"a\\b", invalid},
        {"\\", invalid},
        {"C:/a", invalid},
        {"z:/a", invalid},
        {"\xEF\xBB\xBF"
         "a",
         not_utf8},             // leading byte-order mark
        {"\xC0\xAF", not_utf8}, // overlong '/'
        {"\xC1\xBF", not_utf8},
        {"\xE0\x80\xAF", not_utf8},     // overlong, three bytes
        {"\xF0\x80\x80\xAF", not_utf8}, // overlong, four bytes
        {"\xED\xA0\x80", not_utf8},     // surrogate
        {"\xF4\x90\x80\x80", not_utf8}, // above U+10FFFF
        {"\xF5\x80\x80\x80", not_utf8},
        {"\xFF", not_utf8},
        {"a\x80", not_utf8}, // stray continuation
        {"\xC3", not_utf8},  // missing continuation
        {"\xE2\x82"
         "a",
         not_utf8},
        {"dir/", traversal},
        {"a//b", traversal},
        {"./a", traversal},
        {"a/./b", traversal},
        {"a/..", traversal},
        {"../a", traversal},
        {".", traversal},
        {"..", traversal},
        // Wrong in two ways: the earlier rule decides.
        {"/../a", invalid},
        {"C:/..", invalid},
        {"a\\\xC0", invalid},
        {"\xC0/..", not_utf8},
        {QByteArray(65, '/'), invalid},
    };
    return cases;
}

// The CRC is computed up front over the whole payload, while the producer captures data and chunk
// by value so it can run after the caller's buffers are gone. For 10 bytes with chunk 4, the sink
// gets slices of 4, 4 and 2 bytes, because mid() shortens the last one. Empty data never calls the
// sink and reports success. The first sink refusal stops the loop and returns false, leaving the
// sink's error text in place.
JfvArchiveWriteEntry write_entry(const QByteArray& name, const QByteArray& data, qsizetype chunk) {
    JfvArchiveWriteEntry entry;
    entry.name_utf8 = name;
    entry.uncompressed_size = static_cast<std::uint64_t>(data.size());
    entry.crc32 = jorvel::jfv::crc32(data);
    entry.producer = [data, chunk](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
        for (qsizetype at = 0; at < data.size(); at += chunk) {
            if (!sink(data.mid(at, chunk), error)) {
                return false;
            }
        }
        return true;
    };
    return entry;
}

// Every item goes through write_entry with its default chunk size, in list order.
QList<JfvArchiveWriteEntry> write_entries(const QList<Item>& items) {
    QList<JfvArchiveWriteEntry> entries;
    for (const Item& item : items) {
        entries.append(write_entry(item.name, item.data));
    }
    return entries;
}

// The archive is written into an in-memory byte array, and any exception from the writer
// propagates to the caller.
QByteArray write_archive(const QList<Item>& items, const JfvArchiveLimits& limits) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    jorvel::jfv::JfvArchiveWriter::write(buffer, write_entries(items), limits);
    return bytes;
}

// Returns the raw CRC register after feeding size zero bytes, without applying crc32_finish, so
// callers can keep updating it with more data. Results are memoized per size in a static map, and
// zeros are fed in 1 MiB blocks: 2.5 MiB takes steps of 1 MiB, 1 MiB and 0.5 MiB. A size of 0
// returns the preset unchanged.
std::uint32_t crc32_register_of_zeros(std::uint64_t size) {
    static std::map<std::uint64_t, std::uint32_t> cache;
    if (const auto found = cache.find(size); found != cache.end()) {
        return found->second;
    }
    static const QByteArray zeros(1 << 20, '\0');
    std::uint32_t crc_register = jorvel::jfv::k_crc32_preset;
    for (std::uint64_t left = size; left > 0;) {
        const auto step = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(zeros.size()));
        crc_register = jorvel::jfv::crc32_update(crc_register, zeros.constData(), step);
        left -= step;
    }
    cache.emplace(size, crc_register);
    return crc_register;
}

// Describes an entry of zeros zero bytes followed by tail without ever holding the whole payload.
// The CRC continues the cached zero-run register over the tail and then finishes it, which matches
// a CRC over the concatenated bytes.
JfvArchiveWriteEntry zero_entry(const QByteArray& name, std::uint64_t zeros, const QByteArray& tail) {
    JfvArchiveWriteEntry entry;
    entry.name_utf8 = name;
    entry.uncompressed_size = zeros + static_cast<std::uint64_t>(tail.size());
    entry.crc32 = jorvel::jfv::crc32_finish(jorvel::jfv::crc32_update(crc32_register_of_zeros(zeros), tail.constData(),
                                                                      static_cast<std::size_t>(tail.size())));
    entry.producer = [zeros, tail](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
        static const QByteArray block(1 << 20, '\0');
        for (std::uint64_t left = zeros; left > 0;) {
            const auto step = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(block.size()));
            // Full blocks pass the shared static block itself; only the final partial block is cut
            // with left(). For zeros of 1 MiB plus 5, the sink gets one full block and then 5
            // bytes.
            if (!sink(step == static_cast<std::uint64_t>(block.size()) ? block
                                                                       : block.left(static_cast<qsizetype>(step)),
                      error)) {
                return false;
            }
            left -= step;
        }
        // The tail is always handed to the sink once, even when it is empty.
        return sink(tail, error);
    };
    return entry;
}

ReadBack read_archive(QIODevice& device, const JfvArchiveReadOptions& options) {
    ReadBack back;
    // The callback is given chunks in stream order, so a new Item starts whenever the entry name
    // differs from the last one collected. Two consecutive entries with the same name therefore
    // merge into one Item. Every chunk size is also logged so tests can check how the reader split
    // the data, and returning true lets reading continue.
    back.result = jorvel::verification::JfvArchiveReader::read(
        device, options, [&back](const JfvArchiveEntry& entry, const QByteArray& chunk, QString*) {
            if (back.data.isEmpty() || back.data.last().name != entry.name_utf8) {
                back.data.append({entry.name_utf8, {}});
            }
            back.data.last().data.append(chunk);
            back.chunk_sizes.append(chunk.size());
            return true;
        });
    return back;
}

// Wraps the bytes in a read-only buffer and reads with the given limits and a default-constructed
// second option member.
ReadBack read_archive(const QByteArray& bytes, const JfvArchiveLimits& limits) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return read_archive(buffer, JfvArchiveReadOptions{limits, {}});
}

// Reads without a chunk callback, so only the outcome matters, and returns the captured failure or
// nullopt on success.
std::optional<Failure> read_failure(const QByteArray& bytes, const JfvArchiveReadOptions& options) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return failure_of([&] { jorvel::verification::JfvArchiveReader::read(buffer, options); });
}

std::optional<Failure> read_failure(const QByteArray& bytes, const JfvArchiveLimits& limits) {
    return read_failure(bytes, JfvArchiveReadOptions{limits, {}});
}

// Emits the least significant byte first: le16(0x1234) gives the bytes 0x34 then 0x12; le32 and
// le64 follow the same loop over 4 and 8 bytes.
QByteArray le16(std::uint16_t value) {
    QByteArray out;
    for (int shift = 0; shift < 16; shift += 8) {
        out.append(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

QByteArray le32(std::uint32_t value) {
    QByteArray out;
    for (int shift = 0; shift < 32; shift += 8) {
        out.append(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

QByteArray le64(std::uint64_t value) {
    QByteArray out;
    for (int shift = 0; shift < 64; shift += 8) {
        out.append(static_cast<char>((value >> shift) & 0xFF));
    }
    return out;
}

// Lays out an extra field as a 16-bit header id, a 16-bit data size of 8 bytes per value, then
// each value as 8 little-endian bytes; two values give a size field of 16 and 20 bytes in total.
QByteArray zip64_extra(std::uint16_t header_id, const QList<std::uint64_t>& values) {
    QByteArray out = le16(header_id) + le16(static_cast<std::uint16_t>(8 * values.size()));
    for (const std::uint64_t value : values) {
        out += le64(value);
    }
    return out;
}

// Concatenates prefix, local records, central directory, optional ZIP64 end record, optional
// locator, optional end record and suffix, in that order. Each optional override, such as
// name_length or a central offset, falls back to the value the actual bytes imply, so a test
// changes only the field it wants to make inconsistent.
QByteArray RawArchive::encode() const {
    QByteArray out = prefix;
    QList<std::uint64_t> local_offsets;
    for (const RawLocal& local : locals) {
        // The offset of each local header is recorded before it is appended, so central record i
        // can point at local record i by default.
        local_offsets.append(static_cast<std::uint64_t>(out.size()));
        out += le32(local.signature) + le16(local.version) + le16(local.flags) + le16(local.method) + le16(local.time) +
               le16(local.date) + le32(local.crc) + le32(local.compressed) + le32(local.uncompressed) +
               le16(local.name_length.value_or(static_cast<std::uint16_t>(local.name.size()))) +
               le16(local.extra_length.value_or(static_cast<std::uint16_t>(local.extra.size()))) + local.name +
               local.extra + local.data;
    }
    const auto directory_offset = static_cast<std::uint64_t>(out.size());
    for (qsizetype i = 0; i < centrals.size(); ++i) {
        const RawCentral& central = centrals[i];
        // A central record with no matching local record defaults its offset to 0 instead of
        // indexing past local_offsets.
        const std::uint32_t offset =
            central.offset.value_or(i < local_offsets.size() ? static_cast<std::uint32_t>(local_offsets[i]) : 0u);
        out += le32(central.signature) + le16(central.made_by) + le16(central.needed) + le16(central.flags) +
               le16(central.method) + le16(central.time) + le16(central.date) + le32(central.crc) +
               le32(central.compressed) + le32(central.uncompressed) +
               le16(central.name_length.value_or(static_cast<std::uint16_t>(central.name.size()))) +
               le16(central.extra_length.value_or(static_cast<std::uint16_t>(central.extra.size()))) +
               le16(central.comment_length) + le16(central.disk_start) + le16(central.internal_attributes) +
               le32(central.external_attributes) + le32(offset) + central.name + central.extra;
    }
    const auto directory_end = static_cast<std::uint64_t>(out.size());
    const std::uint64_t directory_size = directory_end - directory_offset;
    const auto count = static_cast<std::uint64_t>(centrals.size());
    // The ZIP64 end record is written immediately after the central directory, which is why the
    // locator's default target is directory_end.
    if (zip64_end) {
        out += le32(zip64_end->signature) + le64(zip64_end->rest_size) + le16(zip64_end->made_by) +
               le16(zip64_end->needed) + le32(zip64_end->disk) + le32(zip64_end->directory_disk) +
               le64(zip64_end->entries_on_disk.value_or(count)) + le64(zip64_end->total_entries.value_or(count)) +
               le64(zip64_end->directory_size.value_or(directory_size)) +
               le64(zip64_end->directory_offset.value_or(directory_offset));
    }
    if (locator) {
        out += le32(locator->signature) + le32(locator->disk) +
               le64(locator->zip64_end_offset.value_or(directory_end)) + le32(locator->total_disks);
    }
    // When a ZIP64 end record is present, counts of 0xFFFF or more and sizes or offsets of
    // 0xFFFFFFFF or more are written as all-ones markers; without it, values are simply cast down
    // and wrap.
    if (end) {
        const bool zip64 = zip64_end.has_value();
        const auto count_field =
            static_cast<std::uint16_t>(zip64 && count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
        const auto u32_field = [zip64](std::uint64_t value) {
            return zip64 && value >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
        };
        out += le32(end->signature) + le16(end->disk) + le16(end->directory_disk) +
               le16(end->entries_on_disk.value_or(count_field)) + le16(end->total_entries.value_or(count_field)) +
               le32(end->directory_size.value_or(u32_field(directory_size))) +
               le32(end->directory_offset.value_or(u32_field(directory_offset))) +
               le16(end->comment_length.value_or(static_cast<std::uint16_t>(end->comment.size()))) + end->comment;
    }
    out += suffix;
    return out;
}

// Default-constructed records make encode fill entry counts, directory size and offsets from the
// real layout.
void RawArchive::add_zip64_records() {
    zip64_end = RawZip64End{};
    locator = RawLocator{};
}

// Builds matching local and central records for each item with the same CRC, equal compressed and
// uncompressed sizes and the raw name; all other fields keep the defaults of RawLocal and
// RawCentral.
RawArchive canonical(const QList<Item>& items) {
    RawArchive archive;
    for (const Item& item : items) {
        RawLocal local;
        local.crc = jorvel::jfv::crc32(item.data);
        local.compressed = local.uncompressed = static_cast<std::uint32_t>(item.data.size());
        local.name = item.name;
        local.data = item.data;
        archive.locals.append(local);

        RawCentral central;
        central.crc = local.crc;
        central.compressed = central.uncompressed = local.uncompressed;
        central.name = item.name;
        archive.centrals.append(central);
    }
    // From 65535 items the end record's 16-bit count saturates at 0xFFFF, so the ZIP64 records are
    // added to carry the real count.
    if (items.size() >= 0xFFFF) {
        archive.add_zip64_records();
    }
    return archive;
}

// Standard input is the null device so a tool cannot wait for input. A start failure or timeout
// returns with only err set, and status keeps its default; a timed-out process is killed and
// reaped before returning. A crash reports status -1.
ToolResult run_tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    ToolResult result;
    if (!process.waitForStarted(jfv_test::k_deadline_ms)) {
        result.err = "could not start " + program.toUtf8();
        return result;
    }
    if (!process.waitForFinished(jfv_test::k_deadline_ms)) {
        process.kill();
        process.waitForFinished(jfv_test::k_deadline_ms);
        result.err = program.toUtf8() + " timed out";
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// Uses non-fatal EXPECT checks, so all three tools run and report even when an earlier one rejects
// the file.
void expect_external_tools_accept(const QString& path) {
    const ToolResult python = run_tool(QStringLiteral("python3"), {"-m", "zipfile", "-t", path});
    EXPECT_EQ(python.status, 0) << python.out.toStdString() << python.err.toStdString();
    EXPECT_TRUE(python.out.contains("Done testing")) << python.out.toStdString();
    EXPECT_TRUE(python.err.isEmpty()) << python.err.toStdString();

    const ToolResult unzip = run_tool(QStringLiteral("unzip"), {"-tq", path});
    EXPECT_EQ(unzip.status, 0) << unzip.out.toStdString() << unzip.err.toStdString();
    EXPECT_TRUE(unzip.out.startsWith("No errors detected in compressed data of")) << unzip.out.toStdString();

    const ToolResult seven = run_tool(QStringLiteral("7z"), {"t", path});
    EXPECT_EQ(seven.status, 0) << seven.out.toStdString() << seven.err.toStdString();
    EXPECT_TRUE(seven.out.contains("Everything is Ok")) << seven.out.toStdString();
    EXPECT_FALSE(seven.out.contains("WARNING")) << seven.out.toStdString();
}

QStringList python_listing(const QString& path, bool with_digest) {
    // Each output line holds the hex of the UTF-8 name, file size, compressed size, the CRC as 8
    // hex digits, compression type, flag bits as 4 hex digits and local header offset. When the
    // second argument is '1', the SHA-256 of the entry contents, read in 1 MiB blocks, is
    // appended.
    static const char* const script = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        line = [info.filename.encode().hex(), str(info.file_size), str(info.compress_size), '%08x' % info.CRC,
                str(info.compress_type), '%04x' % info.flag_bits, str(info.header_offset)]
        if sys.argv[2] == '1':
            digest = hashlib.sha256()
            with archive.open(info) as data:
                for block in iter(lambda: data.read(1 << 20), b''):
                    digest.update(block)
            line.append(digest.hexdigest())
        print(' '.join(line))
)";
    const ToolResult listing =
        run_tool(QStringLiteral("python3"), {"-c", QString::fromUtf8(script), path, with_digest ? "1" : "0"});
    EXPECT_EQ(listing.status, 0) << listing.err.toStdString();
    // Empty lines, including the one after the final newline, are dropped.
    return QString::fromUtf8(listing.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString listing_line(const QByteArray& name, std::uint64_t size, std::uint32_t crc, std::uint64_t offset,
                     const QString& sha256) {
    // The size fills both the file-size and compressed-size columns because %2 appears twice, and
    // compression type 0 and flags 0800 are fixed, so this matches the python_listing output only
    // for entries with those values.
    QString line = QStringLiteral("%1 %2 %2 %3 0 0800 %4")
                       .arg(QString::fromLatin1(name.toHex()))
                       .arg(size)
                       .arg(crc, 8, 16, QLatin1Char('0'))
                       .arg(offset);
    // The digest column is added only when a digest is given, to match a listing made with or
    // without with_digest.
    if (!sha256.isEmpty()) {
        line += QLatin1Char(' ') + sha256;
    }
    return line;
}

// The device is opened unbuffered, so each read and write goes straight to readData and writeData.
SequentialBuffer::SequentialBuffer(QByteArray content) : content_(std::move(content)) {
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

// Reads come from content_ through read_at_, while writes collect separately in written_, so input
// and output never mix.
qint64 SequentialBuffer::bytesAvailable() const { return content_.size() - read_at_ + QIODevice::bytesAvailable(); }

qint64 SequentialBuffer::readData(char* data, qint64 max) {
    const qint64 n = std::min<qint64>(max, content_.size() - read_at_);
    std::memcpy(data, content_.constData() + read_at_, static_cast<std::size_t>(n));
    read_at_ += n;
    return n;
}

qint64 SequentialBuffer::writeData(const char* data, qint64 length) {
    written_.append(data, length);
    return length;
}

// Each write accepts at most per_call bytes and stops at capacity. With capacity 10 and per_call
// 4, writes return 4, 4 and 2, and the next one fails with -1 and "disk full".
FailingWriteDevice::FailingWriteDevice(qint64 capacity, qint64 per_call) : capacity_(capacity), per_call_(per_call) {
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 FailingWriteDevice::writeData(const char* data, qint64 length) {
    if (written_.size() >= capacity_) {
        setErrorString(QStringLiteral("disk full"));
        return -1;
    }
    const qint64 n = std::min({length, per_call_, capacity_ - written_.size()});
    written_.append(data, n);
    return n;
}

FaultyReadDevice::FaultyReadDevice(QByteArray content) : content_(std::move(content)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

// When fail_seeks_past_zero is set, only a rewind to 0 succeeds, and a position past the content
// always fails.
bool FaultyReadDevice::seek(qint64 position) {
    if ((fail_seeks_past_zero && position != 0) || position > content_.size()) {
        return false;
    }
    return QIODevice::seek(position);
}

qint64 FaultyReadDevice::pos() const { return negative_position ? -1 : QIODevice::pos(); }

// Reads start at the base class position, which QIODevice advances after each read. A read that
// would cross fail_reads_from is cut short there, so the error appears on the next call. With 100
// bytes and fail_reads_from 40, a read of 20 at offset 30 returns 10 bytes and the following read
// returns -1.
qint64 FaultyReadDevice::readData(char* data, qint64 max) {
    const qint64 at = QIODevice::pos();
    qint64 limit = content_.size();
    if (fail_reads_from >= 0) {
        if (at >= fail_reads_from) {
            setErrorString(QStringLiteral("I/O error"));
            return -1;
        }
        limit = std::min(limit, fail_reads_from);
    }
    const qint64 n = std::max<qint64>(0, std::min(max, limit - at));
    std::memcpy(data, content_.constData() + at, static_cast<std::size_t>(n));
    return n;
}

// Only the byte count is kept; the data itself is discarded.
qint64 NegativePositionDevice::writeData(const char*, qint64 length) {
    written_ += length;
    return length;
}

namespace {

// Compares against a static 4096-byte zero block, chunk by chunk; a length of 0 counts as all
// zero.
bool all_zero(const char* data, qint64 length) {
    static const char zeros[4096] = {};
    while (length > 0) {
        const auto step = static_cast<std::size_t>(std::min<qint64>(length, sizeof zeros));
        if (std::memcmp(data, zeros, step) != 0) {
            return false;
        }
        data += step;
        length -= static_cast<qint64>(step);
    }
    return true;
}

} // namespace

// The copy shares the recorded segments and total and is opened read-only, so it can be read and
// seeked independently of the device that recorded the writes.
std::unique_ptr<ZeroRunDevice> ZeroRunDevice::random_access_copy() const {
    auto copy = std::make_unique<ZeroRunDevice>(false);
    copy->segments_ = segments_;
    copy->total_ = total_;
    copy->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return copy;
}

// Seeking to exactly total_ is allowed and leaves the device at end of data.
bool ZeroRunDevice::seek(qint64 position) {
    if (position < 0 || static_cast<std::uint64_t>(position) > total_) {
        return false;
    }
    return QIODevice::seek(position);
}

// upper_bound finds the first segment starting after offset, and stepping back gives the segment
// that holds it. This relies on segments being contiguous and sorted by start, and on offset being
// below total_. Segments with empty bytes are zero runs and are filled by memset. With a 100-byte
// zero run followed by 5 data bytes, offset 98 and length 4 copy 2 zeros and then the first 2 data
// bytes.
void ZeroRunDevice::copy_out(std::uint64_t offset, char* data, std::uint64_t length) const {
    auto at = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](std::uint64_t value, const Segment& segment) { return value < segment.start; });
    --at;
    while (length > 0) {
        const std::uint64_t inside = offset - at->start;
        const std::uint64_t step = std::min(length, at->length - inside);
        if (at->bytes.isEmpty()) {
            std::memset(data, 0, step);
        } else {
            std::memcpy(data, at->bytes.constData() + inside, step);
        }
        data += step;
        offset += step;
        length -= step;
        ++at;
    }
}

QByteArray ZeroRunDevice::slice(std::uint64_t offset, std::uint64_t length) const {
    QByteArray out(static_cast<qsizetype>(length), Qt::Uninitialized);
    copy_out(offset, out.data(), length);
    return out;
}

// Returning 0 at or past total_ signals end of data to QIODevice.
qint64 ZeroRunDevice::readData(char* data, qint64 max) {
    const auto at = static_cast<std::uint64_t>(QIODevice::pos());
    if (at >= total_) {
        return 0;
    }
    const std::uint64_t n = std::min(static_cast<std::uint64_t>(max), total_ - at);
    copy_out(at, data, n);
    return static_cast<qint64>(n);
}

// All-zero writes extend a trailing zero run or start a new one, so gigabytes of zeros cost one
// segment. Data writes are appended to the last data segment while it is under 1 MiB, otherwise a
// new segment starts, so a data segment can exceed 1 MiB by the size of one write.
qint64 ZeroRunDevice::writeData(const char* data, qint64 length) {
    const auto n = static_cast<std::uint64_t>(length);
    if (all_zero(data, length)) {
        if (!segments_.empty() && segments_.back().bytes.isEmpty()) {
            segments_.back().length += n;
        } else {
            segments_.push_back({total_, n, {}});
        }
    } else if (!segments_.empty() && !segments_.back().bytes.isEmpty() && segments_.back().length < (1u << 20)) {
        segments_.back().bytes.append(data, length);
        segments_.back().length += n;
    } else {
        segments_.push_back({total_, n, QByteArray(data, length)});
    }
    total_ += n;
    return length;
}

// The QIODevice is opened only if the file descriptor is valid, so writes to a file that could not
// be created fail through QIODevice.
SparseFileDevice::SparseFileDevice(const QString& path) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
}

SparseFileDevice::~SparseFileDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// ftruncate sets the file length to every byte accepted, including trailing zeros that were
// skipped as holes. fd_ is reset so the destructor does not close it again.
bool SparseFileDevice::finish() {
    const bool ok = ::ftruncate(fd_, static_cast<off_t>(written_)) == 0 && ::close(fd_) == 0;
    fd_ = -1;
    close();
    return ok;
}

// All-zero chunks are not written, which leaves holes in the file, but written_ still advances
// past them. Other data goes through pwrite at its absolute offset, looping over partial writes,
// and a zero or negative result fails the whole write.
qint64 SparseFileDevice::writeData(const char* data, qint64 length) {
    if (!all_zero(data, length)) {
        qint64 done = 0;
        while (done < length) {
            const ssize_t n = ::pwrite(fd_, data + done, static_cast<std::size_t>(length - done),
                                       static_cast<off_t>(written_ + static_cast<std::uint64_t>(done)));
            if (n <= 0) {
                setErrorString(QStringLiteral("sparse write failed"));
                return -1;
            }
            done += n;
        }
    }
    written_ += static_cast<std::uint64_t>(length);
    return length;
}

} // namespace jfv_container_test
