/*
 * Tests the .jfv archive writer by comparing its output byte for byte with a test-side encoder and
 * with hand-built golden headers. Each case reads the result back or checks the failure it
 * reports. The write_failure helpers turn each write into an optional Failure, and the buffer
 * overload also returns whatever bytes reached the device. Tests cover the fixed order of
 * preconditions and per-entry checks, how much output exists when a check fails, and producer and
 * sink contracts. They also cover device faults and short writes, sequential outputs, and ZIP64
 * boundaries for entry counts, sizes and offsets.
 */
#include "container_test_support.h"
#include "crc32.h"

#include <gtest/gtest.h>

#include <QBuffer>

namespace {

using namespace jfv_container_test;
using jorvel::jfv::JfvArchiveChunkSink;
using jorvel::jfv::JfvArchiveWriter;

// Value a 32-bit size, offset or count field holds when the real value must go to a ZIP64 record;
// the layout helpers below switch at >= this value, so 0xFFFFFFFE still fits directly.
constexpr std::uint64_t k_sentinel = 0xFFFFFFFFu;

// Returns the Failure that failure_of reports for one write, or nullopt when the writer finishes
// without one.
std::optional<Failure> write_failure(QIODevice& device, const QList<JfvArchiveWriteEntry>& entries,
                                     const JfvArchiveLimits& limits = test_limits()) {
    return failure_of([&] { JfvArchiveWriter::write(device, entries, limits); });
}

// Buffer-backed overload; `written`, when given, receives the bytes produced even when the write
// fails, so tests can check exactly how far output got before the failure.
std::optional<Failure> write_failure(const QList<JfvArchiveWriteEntry>& entries,
                                     const JfvArchiveLimits& limits = test_limits(), QByteArray* written = nullptr) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    auto failure = write_failure(buffer, entries, limits);
    // Copied after the write returns, so partial output from a failed write is still captured.
    if (written != nullptr) {
        *written = bytes;
    }
    return failure;
}

// Three entries covering a nested name, ordinary data and an empty entry; reused by several tests
// as a known-good archive.
const QList<Item> k_three = {{"a", "xy"}, {"dir/b", "hello, world"}, {"c", ""}};

// One entry "a" holding "xy": 33 bytes of local entry, a 47-byte central
// directory at offset 33 and a 22-byte end record.
TEST(JfvArchiveWriter, GoldenSingleEntry) {
    // One field a string, one record a line.
    // clang-format off
    const QByteArray expected = QByteArray::fromHex(
        "504b0304" "1400" "0008" "0000" "0000" "2100" "9928e68f" "02000000" "02000000" "0100" "0000" "61" "7879"
        "504b0102" "1400" "1400" "0008" "0000" "0000" "2100" "9928e68f" "02000000" "02000000" "0100" "0000"
        "0000" "0000" "0000" "00000000" "00000000" "61"
        "504b0506" "0000" "0000" "0100" "0100" "2f000000" "21000000" "0000");
    // clang-format on
    ASSERT_EQ(expected.size(), 102);
    // 33 + 47 + 22 = 102 bytes: local header 30 + name 1 + data 2, central record 46 + name 1, end
    // record 22.
    const QByteArray written = write_archive({{"a", "xy"}});
    EXPECT_EQ(written.toHex(), expected.toHex());

    const ReadBack back = read_archive(written);
    ASSERT_EQ(back.result.entries.size(), 1);
    // The CRC in the golden bytes is stored little-endian, which is why 9928e68f appears in the
    // hex.
    EXPECT_EQ(back.result.entries[0], (JfvArchiveEntry{"a", 2, 0x8FE62899u}));
    EXPECT_EQ(back.result.aggregate_uncompressed_bytes, 2u);
    EXPECT_EQ(back.data[0].data, QByteArray("xy"));
}

// The test encoder builds records field by field from the format's tables;
// the writer must agree with it byte for byte.
TEST(JfvArchiveWriter, MatchesIndependentEncoding) {
    // Cases add a multibyte UTF-8 name, a lone empty entry, a 200000-byte entry and names
    // differing only in case.
    const QList<QList<Item>> lists = {
        k_three,
        {{"\xC3\xA9t\xC3\xA9/\xE2\x82\xAC.txt", "utf-8 name"}},
        {{"empty", ""}},
        {{"big", QByteArray(200000, 'z')}, {"A", "1"}, {"a", "2"}},
    };
    for (const QList<Item>& items : lists) {
        EXPECT_EQ(write_archive(items), canonical(items).encode());
    }
}

// An entry pushing zero chunks and one pushing three empty chunks must both encode exactly like an
// entry with no data.
TEST(JfvArchiveWriter, EmptyEntryFromEmptyChunksOrNone) {
    const QByteArray expected = canonical({{"e", ""}}).encode();
    for (const int chunks : {0, 3}) {
        JfvArchiveWriteEntry entry;
        entry.name_utf8 = "e";
        // Stops at the first chunk the sink refuses and reports failure, as a well-behaved
        // producer should.
        entry.producer = [chunks](const JfvArchiveChunkSink& sink, QString* error) {
            for (int i = 0; i < chunks; ++i) {
                if (!sink(QByteArray(), error)) {
                    return false;
                }
            }
            return true;
        };
        QByteArray written;
        EXPECT_EQ(write_failure({entry}, test_limits(), &written), std::nullopt);
        EXPECT_EQ(written, expected);
        // Sizes and CRC-32 are zero.
        EXPECT_EQ(written.mid(14, 12), QByteArray(12, '\0'));
    }
}

// Preconditions come in a fixed order and nothing is written before they pass.
TEST(JfvArchiveWriter, PreconditionsInOrder) {
    const auto entries = write_entries(k_three);
    // Only the second limit is zero; pairing it with unusable devices shows the device check runs
    // before the limits check.
    const JfvArchiveLimits zero_limit = {1, 0, 1, 1};
    const Failure not_open = io("The output device is not open for the required operation.");
    const Failure limits = structural("Archive limits must be positive.");
    const Failure count = structural("Archive contains too many entries.");

    QByteArray bytes;
    QBuffer read_only(&bytes);
    read_only.open(QIODevice::ReadOnly);
    // A read-only buffer and an unopened one both fail as not open, even though the limits are
    // also invalid.
    EXPECT_EQ(write_failure(read_only, entries, zero_limit), not_open);
    QBuffer closed(&bytes);
    EXPECT_EQ(write_failure(closed, entries, zero_limit), not_open);

    // Each of the four limit members zeroed in turn gives the limits failure, even for an empty
    // entry list, so limits are checked before the entry count.
    for (int member = 0; member < 4; ++member) {
        JfvArchiveLimits l = test_limits();
        (member == 0   ? l.maximum_entries
         : member == 1 ? l.maximum_name_bytes
         : member == 2 ? l.maximum_entry_bytes
                       : l.maximum_aggregate_bytes) = 0;
        EXPECT_EQ(write_failure({}, l), limits) << member;
    }

    QByteArray written;
    // An empty entry list fails with the count failure, and nothing reaches the device.
    EXPECT_EQ(write_failure({}, test_limits(), &written), count);
    EXPECT_TRUE(written.isEmpty());
    JfvArchiveLimits one = test_limits();
    one.maximum_entries = 1;
    EXPECT_EQ(write_failure(write_entries({{"a", "1"}, {"b", "2"}}), one, &written), count);
    EXPECT_TRUE(written.isEmpty());
    EXPECT_EQ(write_failure(write_entries({{"a", "1"}}), one), std::nullopt);
}

TEST(JfvArchiveWriter, NameRules) {
    JfvArchiveLimits limits = test_limits();
    // The name cases are built around this limit, so it must be set before they run.
    limits.maximum_name_bytes = k_name_case_limit;
    for (const NameCase& c : name_cases()) {
        // A case with a message must fail with that structural message; a case without one must
        // write successfully.
        const auto expected = c.message ? std::optional<Failure>(structural(c.message)) : std::nullopt;
        EXPECT_EQ(write_failure({write_entry(c.name, "x")}, limits), expected) << c.name.toHex().toStdString();
    }
    const Failure invalid = structural("Archive entry name is invalid.");
    // An empty name is refused with the generic invalid-name failure.
    EXPECT_EQ(write_failure({write_entry("", "x")}, limits), invalid);
    // The name length field has 16 bits, whatever the limit says.
    limits.maximum_name_bytes = 1 << 20;
    // 65536 bytes overflows the 16-bit name length field and is refused despite the 1 MiB limit,
    // while 65535 on the next line is accepted.
    EXPECT_EQ(write_failure({write_entry(QByteArray(65536, 'n'), "x")}, limits), invalid);
    EXPECT_EQ(write_failure({write_entry(QByteArray(65535, 'n'), "x")}, limits), std::nullopt);
}

TEST(JfvArchiveWriter, SizeLimits) {
    const Failure over = structural("Archive entry exceeds configured size limits.");
    JfvArchiveLimits limits = test_limits();
    limits.maximum_entry_bytes = 4;
    limits.maximum_aggregate_bytes = 6;
    // 5 bytes against an entry limit of 4 is over.
    EXPECT_EQ(write_failure({write_entry("a", "12345")}, limits), over);
    // 4 + 2 = 6 equals the aggregate limit and passes, so both limits are inclusive.
    EXPECT_EQ(write_failure(write_entries({{"a", "1234"}, {"b", "12"}}), limits), std::nullopt);

    // The second entry tips the aggregate; the first is already written.
    QByteArray written;
    // 4 + 3 = 7 exceeds the aggregate limit of 6 on the second entry.
    EXPECT_EQ(write_failure(write_entries({{"a", "1234"}, {"b", "123"}}), limits, &written), over);
    // Output holds the first entry's 30-byte header, 1-byte name and 4 data bytes and stops there;
    // the second entry's header was never started.
    EXPECT_EQ(written, canonical({{"a", "1234"}}).encode().left(30 + 1 + 4));

    // A declared size near 2^64 cannot wrap the running sum.
    limits.maximum_entry_bytes = limits.maximum_aggregate_bytes = ~std::uint64_t{0};
    // Limits at their maximum leave wrapping as the only way the sum could look small: 1 + (2^64 -
    // 1) wraps to 0 in 64 bits, yet the writer still reports the entry as over.
    JfvArchiveWriteEntry huge = write_entry("b", "");
    huge.uncompressed_size = ~std::uint64_t{0};
    EXPECT_EQ(write_failure({write_entry("a", "1"), huge}, limits), over);
}

TEST(JfvArchiveWriter, EntryChecksInOrderAndJustBeforeWriting) {
    const Failure producer_required = structural("Archive entry producer is required.");
    const Failure duplicate = structural("Archive contains duplicate entry names.");
    JfvArchiveLimits limits = test_limits();
    limits.maximum_entry_bytes = 4;

    JfvArchiveWriteEntry no_producer = write_entry("b", "1");
    no_producer.producer = nullptr;
    // The first entry is valid, so the failure comes from the second entry's missing producer.
    EXPECT_EQ(write_failure({write_entry("a", "1"), no_producer}, limits), producer_required);

    // Wrong in two or three ways: name, then size, then producer, then duplicate.
    JfvArchiveWriteEntry bad = write_entry("../a", "12345");
    bad.producer = nullptr;
    // Name, size and producer are all wrong, and the name failure is reported first.
    EXPECT_EQ(write_failure({bad}, limits), structural("Archive entry name contains a traversal component."));
    bad.name_utf8 = "a";
    // With the name fixed, the 5-byte size is reported even though "a" also duplicates the first
    // entry, so size precedes the duplicate check.
    EXPECT_EQ(write_failure({write_entry("a", "1"), bad}, limits),
              structural("Archive entry exceeds configured size limits."));
    bad.uncompressed_size = 1;
    // With the size fixed, the missing producer is reported ahead of the duplicate name.
    EXPECT_EQ(write_failure({write_entry("a", "1"), bad}, limits), producer_required);

    // A duplicate third name fails after the first two entries are out.
    QByteArray written;
    // The duplicate is found only when the third entry is reached.
    EXPECT_EQ(write_failure(write_entries({{"a", "1"}, {"b", "22"}, {"a", "3"}}), limits, &written), duplicate);
    const QByteArray two = canonical({{"a", "1"}, {"b", "22"}}).encode();
    // Both local entries are complete: 2 headers of 30 bytes, 2 one-byte names and 1 + 2 data
    // bytes = 65 bytes, with no central directory.
    EXPECT_EQ(written, two.left(2 * 30 + 2 + 3));
    // Names are compared as bytes: case matters.
    EXPECT_EQ(write_failure(write_entries({{"a", "1"}, {"A", "2"}}), limits), std::nullopt);
}

// A producer that pushes more than it declared: the sink refuses the chunk,
// writes none of it and leaves the error text alone.
TEST(JfvArchiveWriter, SinkRefusesBytesBeyondTheDeclaration) {
    // Each case sets what the producer leaves in its error text and what it returns after the
    // refusal, and the failure that must follow.
    struct Case {
        QString producer_message;
        bool return_anyway;
        std::optional<Failure> expected;
    };
    // Producer text becomes an I/O failure; empty text gets the generic producer message;
    // returning true anyway exposes the 2-of-3-byte shortfall as a structural mismatch.
    const QList<Case> cases = {
        {"pushed too much", false, io("pushed too much")},
        {"", false, io("Archive entry producer failed.")},
        {"", true, structural("Archive entry producer did not match its declared size or CRC-32.")},
    };
    for (const Case& c : cases) {
        bool refused = false;
        QString text_after_refusal;
        JfvArchiveWriteEntry entry = write_entry("a", "abc");
        entry.producer = [&](const JfvArchiveChunkSink& sink, QString* error) {
            *error = QStringLiteral("untouched");
            // "ab" fits the 3 declared bytes; "cd" would make 4, so the sink must refuse it. Any
            // other outcome returns early with `refused` still false.
            if (!sink("ab", error) || sink("cd", error)) {
                return false;
            }
            refused = true;
            // Records the error text right after the refusal to prove the sink left it as
            // "untouched".
            text_after_refusal = *error;
            *error = c.producer_message;
            return c.return_anyway;
        };
        QByteArray written;
        EXPECT_EQ(write_failure({entry}, test_limits(), &written), c.expected);
        EXPECT_TRUE(refused);
        EXPECT_EQ(text_after_refusal, QStringLiteral("untouched"));
        // Output ends with header, name and "ab"; none of "cd" was written.
        EXPECT_EQ(written, canonical({{"a", "abc"}}).encode().left(30 + 1) + "ab");
    }
}

TEST(JfvArchiveWriter, ProducerThatBreaksItsDeclaration) {
    const Failure mismatch = structural("Archive entry producer did not match its declared size or CRC-32.");
    // Builds an entry whose declared size and CRC come from `declared` while its producer pushes
    // `pushed`.
    const auto declared_as = [](const QByteArray& declared, const QByteArray& pushed) {
        JfvArchiveWriteEntry entry = write_entry("a", declared);
        entry.producer = write_entry("a", pushed).producer;
        return entry;
    };
    QByteArray written;
    // Two bytes pushed against three declared fails as a mismatch after those two bytes are
    // already written.
    EXPECT_EQ(write_failure({declared_as("abc", "ab")}, test_limits(), &written), mismatch);
    EXPECT_EQ(written, canonical({{"a", "abc"}}).encode().left(30 + 1) + "ab");
    // Same length but a different last byte is caught by the CRC.
    EXPECT_EQ(write_failure({declared_as("abc", "abd")}), mismatch);
    EXPECT_EQ(write_failure({declared_as("", "")}), std::nullopt);
    JfvArchiveWriteEntry wrong_crc = write_entry("a", "");
    wrong_crc.crc32 = 1;
    // Declared CRC 1 with no bytes pushed is a mismatch even though the sizes agree.
    EXPECT_EQ(write_failure({wrong_crc}), mismatch);

    JfvArchiveWriteEntry failing = write_entry("a", "abc");
    // A producer that fails with its own message yields an I/O failure carrying that message
    // unchanged.
    failing.producer = [](const JfvArchiveChunkSink&, QString* error) {
        *error = QStringLiteral("Could not read the staged chunk.");
        return false;
    };
    EXPECT_EQ(write_failure({failing}), io("Could not read the staged chunk."));
}

// A device that fails after N bytes, for every N: in a header, in entry data
// (thrown out of the sink through the producer) and in the directory.
TEST(JfvArchiveWriter, DeviceWriteFailureAnywhere) {
    const auto entries = write_entries(k_three);
    const QByteArray full = write_archive(k_three);
    const Failure expected = io("Could not write the .jfv archive: disk full");
    // For every capacity short of the full archive, the write must fail with the device's message
    // and exactly `capacity` bytes must have been written.
    for (qint64 capacity = 0; capacity < full.size(); ++capacity) {
        FailingWriteDevice device(capacity, 1 << 20);
        EXPECT_EQ(write_failure(device, entries), expected) << capacity;
        EXPECT_EQ(device.written(), full.left(capacity));
    }
    bool producer_saw_return = false;
    JfvArchiveWriteEntry entry = write_entry("a", "data");
    entry.producer = [&](const JfvArchiveChunkSink& sink, QString* error) {
        const bool ok = sink("data", error);
        producer_saw_return = true;
        return ok;
    };
    // Capacity 32 leaves room for the 30-byte header, the 1-byte name and one data byte, so the
    // failure hits inside the sink call.
    FailingWriteDevice device(32, 1 << 20);
    EXPECT_EQ(write_failure(device, {entry}), expected);
    // The sink call never returns to the producer; the device failure leaves through the producer
    // instead of coming back as false.
    EXPECT_FALSE(producer_saw_return);
}

// Short writes are continued; a sequential device gets the same bytes, with
// offsets counted from what was written rather than from its position.
TEST(JfvArchiveWriter, ShortWritesAndSequentialOutput) {
    // Mixes a 70000-byte entry with small and empty ones, so the device sees many writes.
    const QList<Item> items = {{"a", "xy"}, {"dir/b", QByteArray(70000, 'q')}, {"c", ""}, {"d", "last"}};
    const QByteArray expected = write_archive(items);

    // The capacity never runs out, so every write succeeds, and a per-write size of 1 forces the
    // writer to continue each short write.
    FailingWriteDevice trickle(std::numeric_limits<qint64>::max(), 1);
    EXPECT_EQ(write_failure(trickle, write_entries(items)), std::nullopt);
    EXPECT_EQ(trickle.written(), expected);

    // A sequential device has no seekable position, so the same bytes prove offsets come from the
    // count of bytes written.
    SequentialBuffer pipe;
    EXPECT_EQ(write_failure(pipe, write_entries(items)), std::nullopt);
    EXPECT_EQ(pipe.written(), expected);
}

TEST(JfvArchiveWriter, NegativePositionNamesTheStep) {
    const QByteArray full = write_archive(k_three);
    // Three local headers, names of 1, 5 and 1 bytes, and data of 2, 12 and 0 bytes.
    const qint64 locals = 3 * 30 + 1 + 5 + 1 + 2 + 12;
    // The three small entries need no ZIP64 records, so after the locals only the central
    // directory and the 22-byte end record remain.
    const qint64 centrals = full.size() - 22 - locals;
    struct Case {
        qint64 threshold;
        const char* message;
    };
    // The thresholds fail exactly when the position reached is at least the threshold at the start
    // of a local entry (0, then 80 for the third entry), the start of the directory, or the end of
    // the directory.
    const QList<Case> cases = {
        {0, "Could not determine archive position while writing a local entry."},
        {30 + 1 + 2 + 30 + 5 + 12, "Could not determine archive position while writing a local entry."},
        {locals, "Could not determine archive position while writing the central directory."},
        {locals + 1, "Could not determine archive position while finishing the central directory."},
        {locals + centrals, "Could not determine archive position while finishing the central directory."},
        {locals + centrals + 1, "success"},
    };
    for (const Case& c : cases) {
        NegativePositionDevice device(c.threshold);
        device.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        // describe gives "success" or the failure kind and message, so each case compares a single
        // string.
        EXPECT_EQ(describe(write_failure(device, write_entries(k_three))),
                  c.message == std::string("success") ? "success" : std::string("Io: ") + c.message)
            << c.threshold;
    }
}

// 65534 entries fit the 16-bit counts; 65535 already need the ZIP64 end
// record and locator, with both end-record counts at the sentinel.
TEST(JfvArchiveWriter, EntryCountAtTheZip64Bound) {
    // 0xFFFE entries still fit the 16-bit counts; 0xFFFF is the sentinel itself and forces ZIP64.
    for (const int count : {0xFFFE, 0xFFFF}) {
        QList<Item> items;
        for (int i = 0; i < count; ++i) {
            // Every seventh entry is empty so the large archive also mixes empty entries in.
            items.append({QByteArray::number(i), i % 7 == 0 ? QByteArray() : QByteArray::number(i * 3)});
        }
        const QByteArray written = write_archive(items);
        EXPECT_EQ(written, canonical(items).encode()) << count;
        const QByteArray end = written.right(22);
        const QByteArray counts = count == 0xFFFF ? QByteArray::fromHex("ffffffff")
                                                  : QByteArray::fromHex("feff"
                                                                        "feff");
        // Bytes 8 to 11 of the end record are the two 16-bit entry counts.
        EXPECT_EQ(end.mid(8, 4).toHex(), counts.toHex());
        // The ZIP64 locator is 20 bytes and sits directly before the end record.
        const bool has_zip64 = written.mid(written.size() - 22 - 20, 4) == QByteArray::fromHex("504b0607");
        EXPECT_EQ(has_zip64, count == 0xFFFF);
        if (count == 0xFFFF) {
            const QByteArray zip64_end = written.mid(written.size() - 22 - 20 - 56, 56);
            // Signature, record size 44 as 64 bits, versions 45 and 45, and two zero disk numbers.
            EXPECT_EQ(zip64_end.left(24).toHex(), QByteArray::fromHex("504b0606"
                                                                      "2c00000000000000"
                                                                      "2d00"
                                                                      "2d00"
                                                                      "00000000"
                                                                      "00000000")
                                                      .toHex());
            // Both 64-bit entry counts start at byte 24 of the ZIP64 end record.
            EXPECT_EQ(zip64_end.mid(24, 16), le64(0xFFFF) + le64(0xFFFF));
        }
        EXPECT_EQ(read_archive(written).result.entries.size(), count);
    }
}

// Where the test expects one entry's local header to start, plus its declared size and CRC, used
// to build the expected headers.
struct HugeEntryLayout {
    QByteArray name;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t crc;
};

// The local header switches to ZIP64 on size alone: version 45, both size fields at the sentinel
// and a 20-byte extra with both 64-bit sizes.
QByteArray expected_local(const HugeEntryLayout& e) {
    const bool zip64 = e.size >= k_sentinel;
    const std::uint32_t size_field = zip64 ? static_cast<std::uint32_t>(k_sentinel)
                                           : static_cast<std::uint32_t>(e.size);
    return le32(0x04034b50) + le16(zip64 ? 45 : 20) + le16(0x0800) + le16(0) + le16(0) + le16(0x21) + le32(e.crc) +
           le32(size_field) + le32(size_field) + le16(static_cast<std::uint16_t>(e.name.size())) +
           le16(zip64 ? 20 : 0) + e.name + (zip64 ? zip64_extra(1, {e.size, e.size}) : QByteArray());
}

// The central record puts in its ZIP64 extra only the values that overflow, sizes before offset,
// and needs version 45 if either does.
QByteArray expected_central(const HugeEntryLayout& e) {
    const bool size64 = e.size >= k_sentinel;
    const bool offset64 = e.offset >= k_sentinel;
    QList<std::uint64_t> values;
    if (size64) {
        values << e.size << e.size;
    }
    if (offset64) {
        values << e.offset;
    }
    const QByteArray extra = values.isEmpty() ? QByteArray() : zip64_extra(1, values);
    const std::uint16_t version = size64 || offset64 ? 45 : 20;
    const std::uint32_t size_field = size64 ? static_cast<std::uint32_t>(k_sentinel)
                                            : static_cast<std::uint32_t>(e.size);
    return le32(0x02014b50) + le16(version) + le16(version) + le16(0x0800) + le16(0) + le16(0) + le16(0x21) +
           le32(e.crc) + le32(size_field) + le32(size_field) + le16(static_cast<std::uint16_t>(e.name.size())) +
           le16(static_cast<std::uint16_t>(extra.size())) + le16(0) + le16(0) + le16(0) + le32(0) +
           le32(offset64 ? static_cast<std::uint32_t>(k_sentinel) : static_cast<std::uint32_t>(e.offset)) + e.name +
           extra;
}

// Writes `entries` to a sequential virtual device (so offsets must come from
// the byte count), checks every header and end record byte for byte, then
// reads the archive back and checks every entry's length and last byte.
void check_huge_archive(const QList<JfvArchiveWriteEntry>& entries, const QByteArray& last_bytes) {
    // Opened unbuffered; random_access_copy later lets the test read back slices of this
    // sequential output.
    ZeroRunDevice pipe(true);
    pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    JfvArchiveLimits limits = engine_limits();
    // Raised to 2^40 so entries near 4 GiB pass the entry limit.
    limits.maximum_entry_bytes = std::uint64_t{1} << 40;
    ASSERT_EQ(write_failure(pipe, entries, limits), std::nullopt);
    const auto stored = pipe.random_access_copy();

    QList<HugeEntryLayout> layout;
    // Running offset of the next local header: each entry adds its header length plus its data
    // length.
    std::uint64_t at = 0;
    for (const JfvArchiveWriteEntry& entry : entries) {
        layout.append({entry.name_utf8, at, entry.uncompressed_size, entry.crc32});
        const QByteArray local = expected_local(layout.last());
        EXPECT_EQ(stored->slice(at, static_cast<std::uint64_t>(local.size())).toHex(), local.toHex())
            << entry.name_utf8.toStdString();
        at += static_cast<std::uint64_t>(local.size()) + entry.uncompressed_size;
    }
    const std::uint64_t directory_offset = at;
    QByteArray directory;
    for (const HugeEntryLayout& e : layout) {
        directory += expected_central(e);
    }
    const auto directory_size = static_cast<std::uint64_t>(directory.size());
    const auto count = static_cast<std::uint64_t>(entries.size());
    const auto sentinel32 = [](std::uint64_t v) {
        return v >= k_sentinel ? static_cast<std::uint32_t>(k_sentinel) : static_cast<std::uint32_t>(v);
    };
    // ZIP64 end record, locator pointing at that record just past the directory, then the classic
    // end record with 16-bit counts and clamped directory size and offset.
    const QByteArray tail = le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) +
                            le64(count) + le64(directory_size) + le64(directory_offset) + le32(0x07064b50) + le32(0) +
                            le64(directory_offset + directory_size) + le32(1) + le32(0x06054b50) + le16(0) + le16(0) +
                            le16(static_cast<std::uint16_t>(count)) + le16(static_cast<std::uint16_t>(count)) +
                            le32(sentinel32(directory_size)) + le32(sentinel32(directory_offset)) + le16(0);
    EXPECT_EQ(stored->slice(directory_offset, directory_size + static_cast<std::uint64_t>(tail.size())).toHex(),
              (directory + tail).toHex());
    // Nothing may follow the tail.
    EXPECT_EQ(static_cast<std::uint64_t>(stored->size()), directory_offset + directory_size + tail.size());

    QList<std::uint64_t> seen(entries.size(), 0);
    QList<char> last_byte(entries.size(), 0);
    qsizetype index = -1;
    QByteArray current;
    const auto result = jorvel::verification::JfvArchiveReader::read(
        *stored, JfvArchiveReadOptions{limits, {}},
        [&](const JfvArchiveEntry& entry, const QByteArray& chunk, QString*) {
            // A new name marks the next entry; this relies on consecutive entries having different
            // names.
            if (entry.name_utf8 != current) {
                current = entry.name_utf8;
                ++index;
            }
            seen[index] += static_cast<std::uint64_t>(chunk.size());
            last_byte[index] = chunk.back();
            // Accepts only full 65536-byte chunks or the chunk that completes the entry, so any
            // other chunk size makes the read fail.
            return chunk.size() == 65536 || seen[index] == entry.uncompressed_size;
        });
    ASSERT_EQ(result.entries.size(), entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // The write entry is compared through its JfvArchiveEntry part: name, size and CRC.
        EXPECT_EQ(result.entries[i], static_cast<const JfvArchiveEntry&>(entries[i]));
        EXPECT_EQ(seen[i], entries[i].uncompressed_size);
    }
    // Holds the final byte of each entry in order, which checks that data lands at the right
    // offsets.
    EXPECT_EQ(QByteArray(last_byte.constData(), last_byte.size()), last_bytes);
}

// Sizes and offsets around 0xFFFFFFFF: an entry of 0xFFFFFFFE bytes needs no
// ZIP64 itself, yet the next entry's offset and the directory's do.
TEST(JfvArchiveWriterLarge, OffsetOnlyZip64AfterAnEntryOf0xFFFFFFFEBytes) {
    // The first entry's own headers stay 32-bit, but the second header starts after 34 header
    // bytes plus that data, past 0xFFFFFFFF, so only its central offset and the directory offset
    // need ZIP64.
    check_huge_archive({zero_entry("edge", k_sentinel - 2, "e"), write_entry("next", "b")}, "eb");
}

// Size-only (20-byte central extra), offset-only (12) and both (28).
TEST(JfvArchiveWriterLarge, SizeAndOffsetZip64) {
    // Which extra each central record gets follows from each entry's declared size and computed
    // offset, as expected_central derives them; the string lists each entry's last byte in order.
    check_huge_archive({zero_entry("size", k_sentinel - 1, "s"), write_entry("off", "hello"),
                        zero_entry("both", k_sentinel - 1, "b")},
                       "sob");
}

} // namespace
