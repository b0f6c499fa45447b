#pragma once

// Shared by the container tests: a raw ZIP encoder that does not go through
// the writer (for malformed inputs), devices that fail on purpose or stand for
// huge archives without storing them, and small write/read helpers.

#include "jfv_archive.h"
#include "writer.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace jfv_container_test {

using jorvel::jfv::JfvArchiveEntry;
using jorvel::jfv::JfvArchiveError;
using jorvel::jfv::JfvArchiveErrorCategory;
using jorvel::jfv::JfvArchiveLimits;
using jorvel::jfv::JfvArchiveWriteEntry;
using jorvel::verification::JfvArchiveReadOptions;
using jorvel::verification::JfvArchiveReadResult;

// Room for every test archive except the huge ones.
JfvArchiveLimits test_limits();
// What the package engine passes.
JfvArchiveLimits engine_limits();

struct Item {
    QByteArray name;
    QByteArray data;
};

// A failure as the container reports it, or nothing when the call succeeded.
struct Failure {
    JfvArchiveErrorCategory category = JfvArchiveErrorCategory::Structural;
    QString message;
    bool operator==(const Failure&) const = default;
};
std::optional<Failure> failure_of(const std::function<void()>& call);
Failure structural(const char* message);
Failure io(const char* message);
std::string describe(const std::optional<Failure>& failure);

// Entry names with the message each unit gives for them (nullptr: accepted),
// for a name limit of 64 bytes. Shared so the reader and the writer cannot
// drift apart on the rules.
struct NameCase {
    QByteArray name;
    const char* message;
};
const QList<NameCase>& name_cases();
inline constexpr std::uint64_t k_name_case_limit = 64;

// Write entries whose producer pushes `data` in chunks of at most `chunk`.
JfvArchiveWriteEntry write_entry(const QByteArray& name, const QByteArray& data, qsizetype chunk = 7);
QList<JfvArchiveWriteEntry> write_entries(const QList<Item>& items);
QByteArray write_archive(const QList<Item>& items, const JfvArchiveLimits& limits = test_limits());

// A write entry of `zeros` zero bytes, pushed in chunks of 1 MiB, then `tail`.
JfvArchiveWriteEntry zero_entry(const QByteArray& name, std::uint64_t zeros, const QByteArray& tail = {});
// The running CRC-32 register after `size` zero bytes (cached).
std::uint32_t crc32_register_of_zeros(std::uint64_t size);

struct ReadBack {
    JfvArchiveReadResult result;
    QList<Item> data; // one item per entry that reached the consumer, in order
    QList<qsizetype> chunk_sizes;
};
ReadBack read_archive(QIODevice& device, const JfvArchiveReadOptions& options);
ReadBack read_archive(const QByteArray& bytes, const JfvArchiveLimits& limits = test_limits());
std::optional<Failure> read_failure(const QByteArray& bytes, const JfvArchiveReadOptions& options);
std::optional<Failure> read_failure(const QByteArray& bytes, const JfvArchiveLimits& limits = test_limits());

QByteArray le16(std::uint16_t value);
QByteArray le32(std::uint32_t value);
QByteArray le64(std::uint64_t value);
QByteArray zip64_extra(std::uint16_t header_id, const QList<std::uint64_t>& values);

// Raw records: every field is explicit; lengths, offsets and counts left
// unset are taken from what is actually encoded.
struct RawLocal {
    std::uint32_t signature = 0x04034b50u;
    std::uint16_t version = 20;
    std::uint16_t flags = 0x0800;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0x0021;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    std::optional<std::uint16_t> name_length;
    std::optional<std::uint16_t> extra_length;
    QByteArray name;
    QByteArray extra;
    QByteArray data;
};

struct RawCentral {
    std::uint32_t signature = 0x02014b50u;
    std::uint16_t made_by = 20;
    std::uint16_t needed = 20;
    std::uint16_t flags = 0x0800;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0x0021;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    std::optional<std::uint16_t> name_length;
    std::optional<std::uint16_t> extra_length;
    std::uint16_t comment_length = 0;
    std::uint16_t disk_start = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::optional<std::uint32_t> offset; // unset: the matching local header's offset
    QByteArray name;
    QByteArray extra;
};

struct RawZip64End {
    std::uint32_t signature = 0x06064b50u;
    std::uint64_t rest_size = 44;
    std::uint16_t made_by = 45;
    std::uint16_t needed = 45;
    std::uint32_t disk = 0;
    std::uint32_t directory_disk = 0;
    std::optional<std::uint64_t> entries_on_disk;
    std::optional<std::uint64_t> total_entries;
    std::optional<std::uint64_t> directory_size;
    std::optional<std::uint64_t> directory_offset;
};

struct RawLocator {
    std::uint32_t signature = 0x07064b50u;
    std::uint32_t disk = 0;
    std::optional<std::uint64_t> zip64_end_offset;
    std::uint32_t total_disks = 1;
};

struct RawEnd {
    std::uint32_t signature = 0x06054b50u;
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::optional<std::uint16_t> entries_on_disk;
    std::optional<std::uint16_t> total_entries;
    std::optional<std::uint32_t> directory_size;
    std::optional<std::uint32_t> directory_offset;
    std::optional<std::uint16_t> comment_length;
    QByteArray comment;
};

struct RawArchive {
    QByteArray prefix;
    QList<RawLocal> locals;
    QList<RawCentral> centrals;
    std::optional<RawZip64End> zip64_end;
    std::optional<RawLocator> locator;
    std::optional<RawEnd> end = RawEnd{};
    QByteArray suffix;

    QByteArray encode() const;
    // Adds ZIP64 end record and locator whose values match the archive.
    void add_zip64_records();
};

// The canonical encoding of small entries, built field by field from the
// format's tables (ZIP64 end records only for 65535 entries or more).
RawArchive canonical(const QList<Item>& items);

// Runs a program that this project did not write; stdin is closed.
struct ToolResult {
    int status = -1;
    QByteArray out;
    QByteArray err;
};
ToolResult run_tool(const QString& program, const QStringList& arguments);

// Runs `python3 -m zipfile -t`, `unzip -tq` and `7z t` on the archive and
// expects each to report it intact.
void expect_external_tools_accept(const QString& path);

// What Python's zipfile reads from the central directory, one line per
// entry: name as hex, file size, compressed size, CRC-32, method, flags and
// local header offset, plus the SHA-256 of the data when `with_digest`.
QStringList python_listing(const QString& path, bool with_digest);
QString listing_line(const QByteArray& name, std::uint64_t size, std::uint32_t crc, std::uint64_t offset,
                     const QString& sha256 = {});

// Sequential device over a byte array: appends what is written, hands out
// what it holds.
class SequentialBuffer : public QIODevice {
public:
    explicit SequentialBuffer(QByteArray content = {});
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    const QByteArray& written() const { return written_; }

protected:
    qint64 readData(char* data, qint64 max) override;
    qint64 writeData(const char* data, qint64 length) override;

private:
    QByteArray content_;
    qsizetype read_at_ = 0;
    QByteArray written_;
};

// Random-access output that accepts at most `per_call` bytes per write and
// fails once `capacity` bytes are written.
class FailingWriteDevice : public QIODevice {
public:
    FailingWriteDevice(qint64 capacity, qint64 per_call);
    const QByteArray& written() const { return written_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override;

private:
    qint64 capacity_;
    qint64 per_call_;
    QByteArray written_;
};

// Random-access input over a byte array that can fail reads from a given
// offset on, fail seeks other than to 0, or report a negative position.
class FaultyReadDevice : public QIODevice {
public:
    explicit FaultyReadDevice(QByteArray content);
    qint64 fail_reads_from = -1;
    bool fail_seeks_past_zero = false;
    bool negative_position = false;

    qint64 size() const override { return content_.size(); }
    bool seek(qint64 position) override;
    qint64 pos() const override;

protected:
    qint64 readData(char* data, qint64 max) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray content_;
};

// Output whose position turns negative once `threshold` bytes are written.
class NegativePositionDevice : public QIODevice {
public:
    explicit NegativePositionDevice(qint64 threshold) : threshold_(threshold) {}
    qint64 pos() const override { return written_ >= threshold_ ? -1 : written_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 length) override;

private:
    qint64 threshold_;
    qint64 written_ = 0;
};

// Stands for a huge archive without storing it: runs of zero bytes are kept
// as lengths, everything else as bytes. Written forward only; readable and
// seekable unless made sequential, like a pipe, for writing.
class ZeroRunDevice : public QIODevice {
public:
    explicit ZeroRunDevice(bool sequential = false) : sequential_(sequential) {}
    bool isSequential() const override { return sequential_; }
    // The same content on a random-access device open for reading.
    std::unique_ptr<ZeroRunDevice> random_access_copy() const;
    qint64 size() const override { return static_cast<qint64>(total_); }
    bool seek(qint64 position) override;
    // The stored bytes in [offset, offset + length).
    QByteArray slice(std::uint64_t offset, std::uint64_t length) const;

protected:
    qint64 readData(char* data, qint64 max) override;
    qint64 writeData(const char* data, qint64 length) override;

private:
    struct Segment {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        QByteArray bytes; // empty: zeros
    };
    void copy_out(std::uint64_t offset, char* data, std::uint64_t length) const;

    std::vector<Segment> segments_;
    std::uint64_t total_ = 0;
    std::uint64_t read_at_ = 0;
    bool sequential_;
};

// Writes to a regular file, leaving holes for runs of zeros; sequential, so
// it also stands for a pipe. finish() sets the final length.
class SparseFileDevice : public QIODevice {
public:
    explicit SparseFileDevice(const QString& path);
    ~SparseFileDevice() override;
    bool isSequential() const override { return true; }
    bool finish();

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override;

private:
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

} // namespace jfv_container_test
