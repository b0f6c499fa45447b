/*
 * Checks JfvArchiveReader against inputs that differ from a canonical container in one controlled
 * way, and against devices and consumers that misbehave. Most malformed inputs start from the
 * two-entry archive that two() builds and are changed one field at a time through edited(), so
 * each table row isolates one rule and the exact message it must give. Sweeps over every
 * truncation and every single-byte flip check that no cut or corrupted archive passes and that its
 * consumer receives nothing. Further tests pin the chunk sizes handed to the consumer, the order
 * in which preconditions are checked, and how devices that stop reading, seeking or reporting a
 * position fail.
 */
#include "container_test_support.h"
#include "crc32.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>

#include <unistd.h>

namespace {

using namespace jfv_container_test;
using jorvel::verification::JfvArchiveReader;

// Value a 32-bit ZIP size or offset field holds when the true value is carried in a ZIP64 extra
// field.
constexpr std::uint32_t k_sentinel = 0xFFFFFFFFu;

// The table's numbers follow from this layout: the local record of "a" takes 30 + 1 + 2 = 33 bytes
// and that of "b" 30 + 1 + 5 = 36, so the central directory starts at 69 and holds two central
// headers of 46 + 1 = 47 bytes, 94 bytes in all.
RawArchive two() { return canonical({{"a", "xy"}, {"b", "hello"}}); }

// Applies one in-place change to two() and encodes it; lengths, offsets and counts the edit leaves
// unset are still taken from what is encoded, so only the edited field departs from canonical
// form.
QByteArray edited(const std::function<void(RawArchive&)>& edit) {
    RawArchive archive = two();
    edit(archive);
    return archive.encode();
}

// Turns the first local header into a ZIP64 one: both size sentinels,
// version 45 and an extra field with the true size twice.
void local_zip64(RawLocal& local) {
    // Version 45 and both 32-bit sizes at the sentinel are what a ZIP64 local header carries; the
    // extra field then holds the 64-bit uncompressed and compressed sizes. Because the sizes here
    // are small, this alone is refused as unnecessary (the "local ZIP64 value 2" row), and other
    // rows change one more field to reach earlier checks.
    local.version = 45;
    local.compressed = local.uncompressed = k_sentinel;
    const auto size = static_cast<std::uint64_t>(local.data.size());
    local.extra = zip64_extra(1, {size, size});
}

// One malformed input with the message the reader must give, or nullptr when the read must
// succeed; the options default to test_limits() and no expected names.
struct Malformed {
    const char* what;
    QByteArray bytes;
    const char* message;
    JfvArchiveReadOptions options = {test_limits(), {}};
};

// Options from test_limits() with one limit changed by edit, and no expected names.
JfvArchiveReadOptions limits_with(const std::function<void(JfvArchiveLimits&)>& edit) {
    JfvArchiveReadOptions options{test_limits(), {}};
    edit(options.limits);
    return options;
}

// Options that also require the entries to carry exactly these names in this order.
JfvArchiveReadOptions expecting(const QList<QByteArray>& names) { return {test_limits(), names}; }

// Each input is canonical except for what its row names.
QList<Malformed> malformed_table() {
    // The unchanged two-entry archive, for rows that vary only the options or append bytes.
    const QByteArray base = two().encode();
    // A default RawArchive has no centrals and, once its locals are cleared, encodes only its
    // default end record, so the reader meets an end record where the first local header must be.
    RawArchive no_entries;
    no_entries.locals.clear();
    // Three one-byte entries whose local records take 30 + 1 + 1 = 32 bytes each; the row below
    // cuts after 2 * 32 + 4 bytes, so the third entry's signature is present but its header is
    // not.
    RawArchive three = canonical({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // One local header declaring 100 data bytes with no data, central directory or end record
    // after it, so the outcome shows whether the declared size is judged against the limit before
    // any data is read.
    RawArchive declared_only;
    declared_only.locals.append(RawLocal{});
    declared_only.locals[0].name = "a";
    declared_only.locals[0].compressed = declared_only.locals[0].uncompressed = 100;
    declared_only.end.reset();

    return {
        // Where the archive starts and ends.
        {"empty file", QByteArray(), "Archive ends unexpectedly."},
        {"partial signature", QByteArray("PK\x03", 3), "Archive ends unexpectedly."},
        {"lone end record", no_entries.encode(), "Expected a local ZIP entry header."},
        {"central header first", edited([](RawArchive& r) { r.locals.clear(); }), "Expected a local ZIP entry header."},
        {"prepended byte", QByteArray(1, '\0') + base, "Expected a local ZIP entry header."},
        {"appended byte", base + QByteArray(1, '\0'), "Archive has trailing data."},
        {"appended byte and bad CRC", edited([](RawArchive& r) {
             // Both the changed data byte of "b" and the appended byte make the archive bad; the
             // expected message shows the CRC-32 mismatch is reported rather than the trailing
             // data.
             r.locals[1].data[0] = 'H';
             r.suffix = "x";
         }),
         "Archive entry CRC-32 does not match."},

        // Local headers.
        {"local version 21", edited([](RawArchive& r) { r.locals[0].version = 21; }),
         "Local ZIP entry header is noncanonical."},
        {"local version 10", edited([](RawArchive& r) { r.locals[1].version = 10; }),
         "Local ZIP entry header is noncanonical."},
        {"local flags 0", edited([](RawArchive& r) { r.locals[0].flags = 0; }),
         "Local ZIP entry header is noncanonical."},
        {"data descriptor flag", edited([](RawArchive& r) { r.locals[0].flags = 0x0808; }),
         "Local ZIP entry header is noncanonical."},
        {"deflated", edited([](RawArchive& r) { r.locals[0].method = 8; }), "Local ZIP entry header is noncanonical."},
        {"local time", edited([](RawArchive& r) { r.locals[0].time = 1; }), "Local ZIP entry header is noncanonical."},
        {"local date", edited([](RawArchive& r) { r.locals[0].date = 0x21 + 1; }),
         "Local ZIP entry header is noncanonical."},
        {"empty name", edited([](RawArchive& r) { r.locals[0].name_length = 0; }),
         "Local ZIP entry header is noncanonical."},
        {"version 45 without sentinels", edited([](RawArchive& r) { r.locals[0].version = 45; }),
         "Local ZIP entry has unsupported extra fields or sizes."},
        {"extra field without sentinels", edited([](RawArchive& r) {
             // A ZIP64 extra field on a header whose 32-bit sizes are not sentinels.
             r.locals[0].extra = zip64_extra(1, {2, 2});
         }),
         "Local ZIP entry has unsupported extra fields or sizes."},
        {"sizes differ", edited([](RawArchive& r) { r.locals[0].compressed = 3; }),
         "Local ZIP entry has unsupported extra fields or sizes."},
        {"sentinels with version 20", edited([](RawArchive& r) {
             // Sentinels and a ZIP64 extra field, but the version goes back to 20 instead of 45.
             local_zip64(r.locals[0]);
             r.locals[0].version = 20;
         }),
         "Local ZIP64 entry is inconsistent."},
        {"one size sentinel", edited([](RawArchive& r) {
             // Only the compressed size stays at the sentinel, so the header claims ZIP64 for one
             // size but not the other.
             local_zip64(r.locals[0]);
             r.locals[0].uncompressed = 2;
         }),
         "Local ZIP64 entry is inconsistent."},
        {"local ZIP64 header id 2", edited([](RawArchive& r) {
             local_zip64(r.locals[0]);
             r.locals[0].extra = zip64_extra(2, {2, 2});
         }),
         "ZIP64 extra field is invalid or noncanonical."},
        {"local ZIP64 with three values", edited([](RawArchive& r) {
             local_zip64(r.locals[0]);
             r.locals[0].extra = zip64_extra(1, {2, 2, 0});
         }),
         "ZIP64 extra field is invalid or noncanonical."},
        {"local ZIP64 data size wrong", edited([](RawArchive& r) {
             local_zip64(r.locals[0]);
             // Offset 2 of a ZIP extra field is the low byte of its data size; 8 declares room for
             // one 64-bit value while two are encoded.
             r.locals[0].extra[2] = 8;
         }),
         "ZIP64 extra field is invalid or noncanonical."},
        {"local ZIP64 with padding", edited([](RawArchive& r) {
             local_zip64(r.locals[0]);
             // Four zero bytes after a well-formed ZIP64 block make the extra field longer than
             // the single block it may hold.
             r.locals[0].extra += QByteArray(4, '\0');
         }),
         "ZIP64 extra field is invalid or noncanonical."},
        {"local ZIP64 value 0xFFFFFFFE", edited([](RawArchive& r) {
             local_zip64(r.locals[0]);
             // 0xFFFFFFFE fits the 32-bit fields, so ZIP64 was not needed for it.
             r.locals[0].extra = zip64_extra(1, {0xFFFFFFFEu, 0xFFFFFFFEu});
         }),
         "Local ZIP64 entry is invalid or unnecessary."},
        {"local ZIP64 values differ", edited([](RawArchive& r) {
             local_zip64(r.locals[0]);
             // Both values need ZIP64, but the uncompressed and compressed sizes of a stored entry
             // must be equal.
             r.locals[0].extra = zip64_extra(1, {0x100000000u, 0x100000001u});
         }),
         "Local ZIP64 entry is invalid or unnecessary."},
        {"local ZIP64 value 2", edited([](RawArchive& r) { local_zip64(r.locals[0]); }),
         "Local ZIP64 entry is invalid or unnecessary."},

        // Limits, duplicates and data; sizes are judged before any data is read.
        {"entry over its limit, no data", declared_only.encode(), "Archive entry exceeds configured size limits.",
         limits_with([](JfvArchiveLimits& l) { l.maximum_entry_bytes = 99; })},
        {"entry within its limit, no data", declared_only.encode(), "Archive ends unexpectedly.",
         limits_with([](JfvArchiveLimits& l) { l.maximum_entry_bytes = 100; })},
        {"aggregate over its limit", edited([](RawArchive&) {}), "Archive entry exceeds configured size limits.",
         limits_with([](JfvArchiveLimits& l) { l.maximum_aggregate_bytes = 6; })},
        {"aggregate at its limit", edited([](RawArchive&) {}), nullptr,
         limits_with([](JfvArchiveLimits& l) { l.maximum_aggregate_bytes = 7; })},
        {"third entry over the count, before its header", three.encode().left(2 * 32 + 4),
         "Archive contains too many entries.", limits_with([](JfvArchiveLimits& l) { l.maximum_entries = 2; })},
        {"name over its limit", canonical({{"ab", "x"}}).encode(), "Archive entry name is invalid.",
         limits_with([](JfvArchiveLimits& l) { l.maximum_name_bytes = 1; })},
        {"duplicate names", canonical({{"a", "1"}, {"a", "2"}}).encode(), "Archive contains duplicate entry names."},
        {"duplicate name over the size limit", canonical({{"a", "1"}, {"a", "22"}}).encode(),
         "Archive entry exceeds configured size limits.",
         limits_with([](JfvArchiveLimits& l) { l.maximum_entry_bytes = 1; })},
        {"duplicate name that is also invalid", canonical({{"a/", "1"}, {"a/", "2"}}).encode(),
         "Archive entry name contains a traversal component."},
        {"names differing in case", canonical({{"a", "1"}, {"A", "2"}}).encode(), nullptr},
        {"data byte flipped", edited([](RawArchive& r) { r.locals[0].data[1] = 'Y'; }),
         "Archive entry CRC-32 does not match."},
        {"local CRC-32 changed", edited([](RawArchive& r) { r.locals[1].crc ^= 1; }),
         "Archive entry CRC-32 does not match."},

        // Central headers.
        {"central CRC-32 changed", edited([](RawArchive& r) { r.centrals[0].crc ^= 0x100; }),
         "Local and central ZIP entry metadata differ."},
        {"central name differs", edited([](RawArchive& r) { r.centrals[1].name = "c"; }),
         "Local and central ZIP entry metadata differ."},
        {"central name differs in case", edited([](RawArchive& r) { r.centrals[1].name = "B"; }),
         "Local and central ZIP entry metadata differ."},
        {"central offset off by one", edited([](RawArchive& r) { r.centrals[1].offset = 34; }),
         "Local and central ZIP entry metadata differ."},
        {"central sizes differ from local",
         edited([](RawArchive& r) { r.centrals[1].compressed = r.centrals[1].uncompressed = 6; }),
         "Local and central ZIP entry metadata differ."},
        {"central made by Unix", edited([](RawArchive& r) { r.centrals[0].made_by = 0x0314; }),
         "Central ZIP entry header is noncanonical."},
        {"central needed 10", edited([](RawArchive& r) { r.centrals[0].needed = 10; }),
         "Central ZIP entry header is noncanonical."},
        {"central flags 0", edited([](RawArchive& r) { r.centrals[0].flags = 0; }),
         "Central ZIP entry header is noncanonical."},
        {"central deflated", edited([](RawArchive& r) { r.centrals[0].method = 8; }),
         "Central ZIP entry header is noncanonical."},
        {"central time", edited([](RawArchive& r) { r.centrals[0].time = 0x8000; }),
         "Central ZIP entry header is noncanonical."},
        {"central date", edited([](RawArchive& r) { r.centrals[0].date = 0; }),
         "Central ZIP entry header is noncanonical."},
        {"central comment", edited([](RawArchive& r) { r.centrals[0].comment_length = 1; }),
         "Central ZIP entry header is noncanonical."},
        {"central disk start", edited([](RawArchive& r) { r.centrals[1].disk_start = 1; }),
         "Central ZIP entry header is noncanonical."},
        {"central internal attributes", edited([](RawArchive& r) { r.centrals[0].internal_attributes = 1; }),
         "Central ZIP entry header is noncanonical."},
        {"central external attributes", edited([](RawArchive& r) { r.centrals[0].external_attributes = 0x81A40000u; }),
         "Central ZIP entry header is noncanonical."},
        {"central version 45 without sentinels",
         edited([](RawArchive& r) { r.centrals[0].made_by = r.centrals[0].needed = 45; }),
         "Central ZIP entry has unsupported extra fields or sizes."},
        {"central versions differ", edited([](RawArchive& r) { r.centrals[0].made_by = 45; }),
         "Central ZIP entry has unsupported extra fields or sizes."},
        {"central extra without sentinels", edited([](RawArchive& r) { r.centrals[0].extra = zip64_extra(1, {0}); }),
         "Central ZIP entry has unsupported extra fields or sizes."},
        {"central sizes differ", edited([](RawArchive& r) { r.centrals[0].compressed = 1; }),
         "Central ZIP entry has unsupported extra fields or sizes."},
        {"central offset sentinel, version 20", edited([](RawArchive& r) {
             // The offset sentinel with a 64-bit value, while the central versions stay at 20
             // instead of 45.
             r.centrals[1].offset = k_sentinel;
             r.centrals[1].extra = zip64_extra(1, {0x100000000u});
         }),
         "Central ZIP64 entry is inconsistent."},
        {"central one size sentinel", edited([](RawArchive& r) {
             r.centrals[0].made_by = r.centrals[0].needed = 45;
             // Versions and extra field claim ZIP64 sizes, but only the compressed size is the
             // sentinel.
             r.centrals[0].compressed = k_sentinel;
             r.centrals[0].extra = zip64_extra(1, {2, 2});
         }),
         "Central ZIP64 entry is inconsistent."},
        {"central offset value 0x1000", edited([](RawArchive& r) {
             r.centrals[1].made_by = r.centrals[1].needed = 45;
             r.centrals[1].offset = k_sentinel;
             // 0x1000 fits in 32 bits, so the offset did not need ZIP64 even though the rest of
             // the claim agrees.
             r.centrals[1].extra = zip64_extra(1, {0x1000});
         }),
         "Central ZIP64 offset is invalid or unnecessary."},
        {"central offset with a 20-byte extra", edited([](RawArchive& r) {
             r.centrals[1].made_by = r.centrals[1].needed = 45;
             r.centrals[1].offset = k_sentinel;
             // An offset-only ZIP64 central header holds one 8-byte value; two values make a
             // 20-byte extra field (4 header bytes plus 16).
             r.centrals[1].extra = zip64_extra(1, {5, 5});
         }),
         "ZIP64 extra field is invalid or noncanonical."},
        {"central ZIP64 header id 2", edited([](RawArchive& r) {
             r.centrals[1].made_by = r.centrals[1].needed = 45;
             r.centrals[1].offset = k_sentinel;
             // With id 1 the same value reaches the metadata comparison (the row after next), so
             // the extra field's id is checked before its offset is compared with the local
             // header's position.
             r.centrals[1].extra = zip64_extra(2, {0x100000000u});
         }),
         "ZIP64 extra field is invalid or noncanonical."},
        {"central size values unnecessary", edited([](RawArchive& r) {
             r.centrals[0].made_by = r.centrals[0].needed = 45;
             r.centrals[0].compressed = r.centrals[0].uncompressed = k_sentinel;
             // Both size sentinels, but the ZIP64 values of 2 fit in 32 bits and were not needed.
             r.centrals[0].extra = zip64_extra(1, {2, 2});
         }),
         "Central ZIP64 size values are invalid or unnecessary."},
        {"central size values differ", edited([](RawArchive& r) {
             r.centrals[0].made_by = r.centrals[0].needed = 45;
             r.centrals[0].compressed = r.centrals[0].uncompressed = k_sentinel;
             // Values that need ZIP64 but differ between uncompressed and compressed.
             r.centrals[0].extra = zip64_extra(1, {0x100000000u, 0x100000002u});
         }),
         "Central ZIP64 size values are invalid or unnecessary."},
        {"central offset sentinel, sizes differ", edited([](RawArchive& r) {
             r.centrals[1].made_by = r.centrals[1].needed = 45;
             r.centrals[1].offset = k_sentinel;
             // Only the compressed size changes, to 4 against the true 5 of "hello", and that size
             // check fires before any ZIP64 offset check.
             r.centrals[1].compressed = 4;
             r.centrals[1].extra = zip64_extra(1, {0x100000000u});
         }),
         "Central ZIP entry has unsupported extra fields or sizes."},
        {"central offset sentinel for a small offset", edited([](RawArchive& r) {
             r.centrals[1].made_by = r.centrals[1].needed = 45;
             r.centrals[1].offset = k_sentinel;
             // A well-formed offset-only ZIP64 header whose offset 0x100000000 is large enough to
             // need ZIP64 but is not where "b" starts (33), so it passes every per-header check
             // and fails only when matched against the local header.
             r.centrals[1].extra = zip64_extra(1, {0x100000000u});
         }),
         "Local and central ZIP entry metadata differ."},
        {"central header missing", edited([](RawArchive& r) { r.centrals.removeLast(); }),
         "Central ZIP entry header is missing."},
        {"central signature wrong", edited([](RawArchive& r) { r.centrals[1].signature ^= 0x01000000; }),
         "Central ZIP entry header is missing."},
        {"one central header too many", edited([](RawArchive& r) { r.centrals.append(r.centrals[1]); }),
         "Archive end record is missing."},

        // End records.
        {"end signature wrong", edited([](RawArchive& r) { r.end->signature = 0x06054b51; }),
         "Archive end record is missing."},
        {"end record absent", edited([](RawArchive& r) { r.end.reset(); }), "Archive ends unexpectedly."},
        {"end counts differ", edited([](RawArchive& r) { r.end->entries_on_disk = 1; }),
         "Archive end record entry counts differ."},
        {"end counts differ and a comment", edited([](RawArchive& r) {
             // A comment alone gives "inconsistent" (the "end comment" row), so this row shows the
             // count mismatch is reported ahead of the comment.
             r.end->entries_on_disk = 1;
             r.end->comment = "x";
         }),
         "Archive end record entry counts differ."},
        {"end count wrong", edited([](RawArchive& r) { r.end->entries_on_disk = r.end->total_entries = 3; }),
         "Archive end record is inconsistent."},
        {"end offset off by one", edited([](RawArchive& r) { r.end->directory_offset = 33 + 36 + 1; }),
         "Archive end record is inconsistent."},
        {"end size off by one", edited([](RawArchive& r) { r.end->directory_size = 2 * 47 - 1; }),
         "Archive end record is inconsistent."},
        {"end disk number", edited([](RawArchive& r) { r.end->disk = 1; }), "Archive end record is inconsistent."},
        {"end directory disk", edited([](RawArchive& r) { r.end->directory_disk = 1; }),
         "Archive end record is inconsistent."},
        {"end comment", edited([](RawArchive& r) { r.end->comment = "x"; }), "Archive end record is inconsistent."},
        {"end comment length without comment", edited([](RawArchive& r) { r.end->comment_length = 1; }),
         "Archive end record is inconsistent."},
        {"redundant ZIP64", edited([](RawArchive& r) { r.add_zip64_records(); }),
         "Archive has redundant ZIP64 end records."},
        {"ZIP64 rest size 43", edited([](RawArchive& r) {
             // add_zip64_records() writes ZIP64 end records that agree with the archive; with two
             // entries they are redundant, and each row from here changes one of their fields to
             // reach a specific check, here the fixed rest size of 44.
             r.add_zip64_records();
             r.zip64_end->rest_size = 43;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 made by 20", edited([](RawArchive& r) {
             r.add_zip64_records();
             // The ZIP64 end record's version fields must both be 45.
             r.zip64_end->made_by = 20;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 needed 46", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.zip64_end->needed = 46;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 disk 1", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.zip64_end->disk = 1;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 directory disk 1", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.zip64_end->directory_disk = 1;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 entry count wrong", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.zip64_end->entries_on_disk = r.zip64_end->total_entries = 3;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 entry counts differ", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.zip64_end->total_entries = 3;
         }),
         "ZIP64 end record is invalid."},
        {"ZIP64 locator signature", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.locator->signature = 0x07064b51;
         }),
         "ZIP64 locator is invalid."},
        {"ZIP64 locator disk", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.locator->disk = 1;
         }),
         "ZIP64 locator is invalid."},
        {"ZIP64 locator offset", edited([](RawArchive& r) {
             r.add_zip64_records();
             // The ZIP64 end record follows the directory at 33 + 36 + 2 * 47 = 163, so 164 points
             // one byte past it.
             r.locator->zip64_end_offset = 33 + 36 + 2 * 47 + 1;
         }),
         "ZIP64 locator is invalid."},
        {"ZIP64 locator disks 0", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.locator->total_disks = 0;
         }),
         "ZIP64 locator is invalid."},
        {"ZIP64 without locator", edited([](RawArchive& r) {
             r.add_zip64_records();
             // The ZIP64 end record is kept but the locator between it and the end record is
             // dropped.
             r.locator.reset();
         }),
         "ZIP64 locator is invalid."},
        {"ZIP64 without terminal end record", edited([](RawArchive& r) {
             r.add_zip64_records();
             // The terminal record now carries the ZIP64 end record's signature, so no classic end
             // record follows the locator.
             r.end->signature = 0x06064b50;
         }),
         "ZIP64 archive is missing its terminal end record."},
        {"ZIP64 terminal counts at sentinel", edited([](RawArchive& r) {
             r.add_zip64_records();
             // Terminal count fields set to the 16-bit sentinel although the archive holds two
             // entries.
             r.end->entries_on_disk = r.end->total_entries = 0xFFFF;
         }),
         "ZIP64 terminal end record is invalid."},
        {"ZIP64 terminal size at sentinel", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.end->directory_size = k_sentinel;
         }),
         "ZIP64 terminal end record is invalid."},
        {"ZIP64 terminal offset at sentinel", edited([](RawArchive& r) {
             r.add_zip64_records();
             r.end->directory_offset = k_sentinel;
         }),
         "ZIP64 terminal end record is invalid."},
        {"ZIP64 terminal count differs", edited([](RawArchive& r) {
             r.add_zip64_records();
             // The terminal total no longer agrees with its on-disk count or with the ZIP64
             // record.
             r.end->total_entries = 1;
         }),
         "ZIP64 terminal end record is invalid."},
        {"ZIP64 offset wrong, terminal agreeing", edited([](RawArchive& r) {
             r.add_zip64_records();
             // Both records agree on a directory offset of 34 while the directory starts at 69, so
             // the ZIP64 record itself passes and the mismatch surfaces as an inconsistent end
             // record.
             r.zip64_end->directory_offset = 34;
             r.end->directory_offset = 34;
         }),
         "Archive end record is inconsistent."},
        {"ZIP64 and a terminal comment", edited([](RawArchive& r) {
             r.add_zip64_records();
             // A terminal comment is refused even when ZIP64 records precede it.
             r.end->comment = "x";
         }),
         "Archive end record is inconsistent."},

        // Expected names.
        {"expected order reversed", base, "Archive entries do not match the expected canonical order.",
         expecting({"b", "a"})},
        {"expected fewer names", base, "Archive entries do not match the expected canonical order.", expecting({"a"})},
        {"expected more names", base, "Archive entries do not match the expected canonical order.",
         expecting({"a", "b", "c"})},
        {"expected names differ in case", base, "Archive entries do not match the expected canonical order.",
         expecting({"A", "b"})},
        {"expected names match", base, nullptr, expecting({"a", "b"})},
        {"expected names after trailing data", base + "x", "Archive has trailing data.", expecting({"b"})},
    };
}

TEST(JfvArchiveReader, MalformedContainers) {
    for (const Malformed& row : malformed_table()) {
        // Comparing describe() strings puts both category and message into the test output when a
        // row fails.
        const auto expected = row.message ? std::optional<Failure>(structural(row.message)) : std::nullopt;
        EXPECT_EQ(describe(read_failure(row.bytes, row.options)), describe(expected)) << row.what;
    }
}

TEST(JfvArchiveReader, NameRules) {
    JfvArchiveLimits limits = test_limits();
    limits.maximum_name_bytes = k_name_case_limit;
    for (const NameCase& c : name_cases()) {
        const auto expected = c.message ? std::optional<Failure>(structural(c.message)) : std::nullopt;
        // Each name is the second entry, after "first", read with the 64-byte limit the shared
        // cases were written for.
        const QByteArray bytes = canonical({{"first", "1"}, {c.name, "x"}}).encode();
        EXPECT_EQ(describe(read_failure(bytes, limits)), describe(expected)) << c.name.toHex().toStdString();
    }
}

// Around the 16-bit entry count: 65535 entries need ZIP64 records, and a
// count the 16-bit fields cannot hold fails as inconsistent without them.
TEST(JfvArchiveReader, EntryCountBounds) {
    // 65536 empty entries named by their index in hex, so all names differ.
    QList<Item> items;
    for (int i = 0; i < 0x10000; ++i) {
        items.append({QByteArray::number(i, 16), {}});
    }
    // With 65535 entries canonical() adds ZIP64 end records and the read succeeds; stripping them
    // leaves 16-bit counts of 0xFFFF, which the reader refuses as needing ZIP64.
    RawArchive at_bound = canonical(items.mid(0, 0xFFFF));
    EXPECT_EQ(describe(read_failure(at_bound.encode(), engine_limits())), "success");
    at_bound.zip64_end.reset();
    at_bound.locator.reset();
    EXPECT_EQ(describe(read_failure(at_bound.encode(), engine_limits())),
              "Structural: Archive requires ZIP64 records.");

    // 65536 entries exceed engine_limits(), so the count limit fails first; raising it to 70000
    // lets the same bytes pass.
    RawArchive beyond = canonical(items);
    EXPECT_EQ(describe(read_failure(beyond.encode(), engine_limits())),
              "Structural: Archive contains too many entries.");
    JfvArchiveLimits roomy = engine_limits();
    roomy.maximum_entries = 70000;
    EXPECT_EQ(describe(read_failure(beyond.encode(), roomy)), "success");
    // Without ZIP64 records the 16-bit count fields cannot hold 65536, so the end record no longer
    // matches the directory.
    beyond.zip64_end.reset();
    beyond.locator.reset();
    EXPECT_EQ(describe(read_failure(beyond.encode(), roomy)), "Structural: Archive end record is inconsistent.");
}

// Every strict prefix of a valid archive ends unexpectedly: nothing in the
// format lets a cut archive pass.
TEST(JfvArchiveReader, EveryTruncation) {
    // Three entries, one empty and one with a directory in its name, so cuts land inside every
    // kind of record and in data of several lengths.
    const QByteArray full = canonical({{"a", "xy"}, {"dir/b", "hello, world"}, {"c", ""}}).encode();
    // Lengths 0 through size - 1: every strict prefix, the empty one included.
    for (qsizetype length = 0; length < full.size(); ++length) {
        EXPECT_EQ(describe(read_failure(full.left(length))), "Structural: Archive ends unexpectedly.") << length;
    }
    EXPECT_EQ(describe(read_failure(full)), "success");
}

// Every single-byte change of a small archive is refused as structural, and
// the consumer never sees a byte of it.
TEST(JfvArchiveReader, EverySingleByteMutation) {
    // Built by the writer, so each flip applies to the writer's own output.
    const QByteArray original = write_archive({{"a", "xy"}, {"dir/b", "hello, world"}, {"c", ""}, {"d", "last"}});
    int consumer_calls = 0;
    // Shared by every mutation; one call would mean data from a corrupted archive reached the
    // consumer.
    const auto consumer = [&](const JfvArchiveEntry&, const QByteArray&, QString*) {
        ++consumer_calls;
        return true;
    };
    for (qsizetype at = 0; at < original.size(); ++at) {
        for (const char flip : {'\x01', '\xFF'}) {
            QByteArray mutated = original;
            // XOR with 0x01 changes only the low bit and with 0xFF all eight, so each byte takes
            // two different wrong values.
            mutated[at] = static_cast<char>(mutated[at] ^ flip);
            QBuffer buffer(&mutated);
            buffer.open(QIODevice::ReadOnly);
            const auto failure = failure_of([&] { JfvArchiveReader::read(buffer, {engine_limits(), {}}, consumer); });
            ASSERT_TRUE(failure.has_value()) << at << " " << int(flip);
            EXPECT_EQ(failure->category, JfvArchiveErrorCategory::Structural) << at << " " << describe(failure);
        }
    }
    // Zero after all mutations shows even corruptions that only a CRC-32 or the directory exposes
    // were caught before any chunk was delivered.
    EXPECT_EQ(consumer_calls, 0);
}

TEST(JfvArchiveReader, ChunksInOrderOfAtMost65536Bytes) {
    QByteArray big(65537, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    // "big" needs one full chunk and a 1-byte one; "exact" holds 131072 - 65537 = 65535 bytes plus
    // the 65537 of big, exactly two full chunks; "empty" gives none.
    const QList<Item> items = {{"big", big}, {"empty", ""}, {"exact", big.left(131072 - 65537) + big}, {"tiny", "z"}};
    const ReadBack back = read_archive(write_archive(items));
    // 65536 and 1 for "big", nothing for "empty", 65536 twice for "exact", 1 for "tiny".
    EXPECT_EQ(back.chunk_sizes, (QList<qsizetype>{65536, 1, 65536, 65536, 1}));
    // Only three entries delivered data; "empty" never reached the consumer, so data[1] is
    // "exact".
    ASSERT_EQ(back.data.size(), 3);
    EXPECT_EQ(back.data[0].data, items[0].data);
    EXPECT_EQ(back.data[1].name, QByteArray("exact"));
    EXPECT_EQ(back.data[1].data, items[2].data);
    EXPECT_EQ(back.data[2].data, QByteArray("z"));
    ASSERT_EQ(back.result.entries.size(), 4);
    // The empty entry still appears in the result, with size 0 and CRC-32 0.
    EXPECT_EQ(back.result.entries[1], (JfvArchiveEntry{"empty", 0, 0}));
    EXPECT_EQ(back.result.entries[3], (JfvArchiveEntry{"tiny", 1, jorvel::jfv::crc32(QByteArray("z"))}));
    // Every entry's uncompressed bytes count: 65537 + 0 + 131072 + 1.
    EXPECT_EQ(back.result.aggregate_uncompressed_bytes, 65537u + 131072u + 1u);

    // A consumer may keep the chunks it was handed; later reads do not touch them.
    QByteArray bytes = write_archive(items);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QList<QByteArray> kept;
    // Chunks are kept as handed over and joined afterwards, so a later read that wrote into a kept
    // chunk would change the joined bytes.
    JfvArchiveReader::read(buffer, {test_limits(), {}}, [&](const JfvArchiveEntry&, const QByteArray& chunk, QString*) {
        kept.append(chunk);
        return true;
    });
    EXPECT_EQ(kept.join(), items[0].data + items[2].data + "z");

    int calls = 0;
    // Counts calls and always accepts.
    const auto count = [&](const JfvArchiveEntry&, const QByteArray&, QString*) { return ++calls > 0; };
    QByteArray only_empty = write_archive({{"e", ""}});
    QBuffer empty_buffer(&only_empty);
    empty_buffer.open(QIODevice::ReadOnly);
    // One empty entry gives one result entry and no consumer call.
    EXPECT_EQ(JfvArchiveReader::read(empty_buffer, {test_limits(), {}}, count).entries.size(), 1);
    EXPECT_EQ(calls, 0);
}

TEST(JfvArchiveReader, ConsumerFailureStopsTheRead) {
    // "a" arrives as 65536 and then 4464 bytes, so refusing the second call fails in the middle of
    // an entry.
    QByteArray bytes = write_archive({{"a", QByteArray(70000, 'a')}, {"b", "b"}});
    // Covers a consumer that sets a message and one that leaves it empty.
    for (const QString& message : {QStringLiteral("Could not store the chunk."), QString()}) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        int calls = 0;
        const auto failure = failure_of([&] {
            JfvArchiveReader::read(buffer, {test_limits(), {}},
                                   [&](const JfvArchiveEntry&, const QByteArray&, QString* error) {
                                       // Accepts the first chunk and refuses the second.
                                       if (++calls < 2) {
                                           return true;
                                       }
                                       *error = message;
                                       return false;
                                   });
        });
        // An empty message gets the reader's default text; either way the category is I/O, and
        // calls staying at 2 shows no call follows a refusal.
        EXPECT_EQ(failure, io(message.isEmpty() ? "Archive consumer failed." : "Could not store the chunk."));
        EXPECT_EQ(calls, 2);
    }
}

TEST(JfvArchiveReader, Preconditions) {
    QByteArray bytes = write_archive({{"a", "xy"}});
    // A zero limit fails on its own, so getting the open-device failure back shows the device is
    // checked before the limits.
    const JfvArchiveReadOptions zero_limits = limits_with([](JfvArchiveLimits& l) { l.maximum_aggregate_bytes = 0; });
    const Failure not_open = io("The input device is not open for the required operation.");
    const Failure limits = structural("Archive limits must be positive.");
    const Failure seekable = io("The .jfv archive input must be seekable.");
    const auto failure_on = [](QIODevice& device, const JfvArchiveReadOptions& options) {
        return failure_of([&] { JfvArchiveReader::read(device, options); });
    };

    // Opened for writing only, so not open for the read this needs.
    QBuffer write_only(&bytes);
    write_only.open(QIODevice::WriteOnly | QIODevice::Append);
    EXPECT_EQ(failure_on(write_only, zero_limits), not_open);
    QBuffer closed(&bytes);
    // Never opened.
    EXPECT_EQ(failure_on(closed, zero_limits), not_open);

    // Zeroes each of the four limits in turn through the reference the conditional selects.
    for (int member = 0; member < 4; ++member) {
        JfvArchiveReadOptions options{test_limits(), {}};
        JfvArchiveLimits& l = options.limits;
        (member == 0   ? l.maximum_entries
         : member == 1 ? l.maximum_name_bytes
         : member == 2 ? l.maximum_entry_bytes
                       : l.maximum_aggregate_bytes) = 0;
        // The limits message comes back from a device that would also fail the seekability check,
        // so limits are checked first.
        SequentialBuffer pipe(bytes);
        EXPECT_EQ(failure_on(pipe, options), limits) << member;
    }
    // Valid limits on the same sequential buffer reach the seekability check.
    SequentialBuffer pipe(bytes);
    EXPECT_EQ(failure_on(pipe, {test_limits(), {}}), seekable);

    // A real pipe holding a valid archive.
    int fds[2];
    // The whole small archive goes into the pipe and the write end is closed, so the read end sees
    // end-of-file after it.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
    ::close(fds[1]);
    QFile pipe_file;
    // QFile over a pipe descriptor is sequential, so a valid archive is still refused for want of
    // seeking.
    ASSERT_TRUE(pipe_file.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    EXPECT_EQ(failure_on(pipe_file, {test_limits(), {}}), seekable);

    // The read starts at 0 wherever the device was left.
    QBuffer at_end(&bytes);
    at_end.open(QIODevice::ReadOnly);
    // Left at its end the device would yield nothing, so success shows the reader goes back to
    // offset 0 itself.
    at_end.seek(bytes.size());
    EXPECT_EQ(failure_on(at_end, {test_limits(), {}}), std::nullopt);
}

TEST(JfvArchiveReader, FailingDevices) {
    const QByteArray bytes = write_archive({{"a", "xy"}, {"b", QByteArray(70000, 'b')}, {"c", "c"}});
    const JfvArchiveReadOptions options{test_limits(), {}};
    const auto no_op = [](const JfvArchiveEntry&, const QByteArray&, QString*) { return true; };

    // A read error anywhere counts as a truncated archive.
    for (qint64 from = 0; from <= bytes.size(); from += (from < 200 || from > bytes.size() - 300) ? 1 : 997) {
        // The enclosing loop steps by 1 over the first 200 and last 300 bytes, where headers and
        // the directory lie, and by 997 through the 70000-byte entry between; its last offset
        // equals the archive size.
        FaultyReadDevice device(bytes);
        device.fail_reads_from = from;
        EXPECT_EQ(failure_of([&] { JfvArchiveReader::read(device, options); }),
                  structural("Archive ends unexpectedly."))
            << from;
    }
    // ... and so does one in the second pass.
    {
        FaultyReadDevice device(bytes);
        int calls = 0;
        const auto failure = failure_of([&] {
            JfvArchiveReader::read(device, options, [&](const JfvArchiveEntry&, const QByteArray&, QString*) {
                ++calls;
                // After the first chunk every further read fails, so the failure comes from the
                // pass that delivers data, and only the chunk of "a" gets through.
                device.fail_reads_from = 0;
                return true;
            });
        });
        EXPECT_EQ(failure, structural("Archive ends unexpectedly."));
        EXPECT_EQ(calls, 1);
    }
    {
        FaultyReadDevice device(bytes);
        // A negative position is reported as I/O, not as truncation.
        device.negative_position = true;
        EXPECT_EQ(failure_of([&] { JfvArchiveReader::read(device, options); }),
                  io("Could not determine archive position while reading a local entry."));
    }
    {
        FaultyReadDevice device(bytes);
        device.fail_seeks_past_zero = true;
        // Without a consumer the read succeeds despite failing seeks past 0, so it seeks only when
        // data must be delivered; with a consumer the seek to validated entry data fails.
        EXPECT_EQ(failure_of([&] { JfvArchiveReader::read(device, options); }), std::nullopt);
        EXPECT_EQ(failure_of([&] { JfvArchiveReader::read(device, options, no_op); }),
                  io("Could not seek to validated archive entry data."));
    }
}

// A real file, through QFile, as the engine hands its snapshot over.
TEST(JfvArchiveReader, ReadsAFile) {
    jfv_test::TempDirGuard guard;
    const QList<Item> items = {{"jfv.json", "{}"}, {"chunks/000000", QByteArray(100000, 'c')}};
    const QString path = guard.work_path(QStringLiteral("package.jfv"));
    jfv_test::write_file(path, write_archive(items));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Expected names given in order, as the engine passes them.
    const ReadBack back = read_archive(file, {engine_limits(), {"jfv.json", "chunks/000000"}});
    EXPECT_EQ(back.data[0].data, items[0].data);
    EXPECT_EQ(back.data[1].data, items[1].data);
}

// The containers shipped for the fuzzer are what the writer produces, or,
// for the malformed ones, fail as recorded here.
TEST(JfvArchiveReader, ShippedContainers) {
    // Loads a file from the test data's container directory.
    const auto shipped = [](const char* name) {
        return jfv_test::read_file(jfv_test::data_path(QStringLiteral("container/") + QLatin1String(name)));
    };
    // Byte-for-byte equal to fresh writer output, so any change in the writer's encoding shows
    // here.
    EXPECT_EQ(shipped("one_entry.jfv"), write_archive({{"a", "xy"}}));
    EXPECT_EQ(shipped("three_entries.jfv"), write_archive({{"a", "xy"}, {"dir/b", "hello, world"}, {"c", ""}}));
    EXPECT_EQ(shipped("utf8_names.jfv"),
              write_archive({{"\xC3\xA9t\xC3\xA9.txt", "caf\xC3\xA9"}, {"A", "upper"}, {"a", "lower"}}));
    // Each malformed file must fail with exactly this structural message.
    EXPECT_EQ(describe(read_failure(shipped("malformed_redundant_zip64.jfv"))),
              "Structural: Archive has redundant ZIP64 end records.");
    EXPECT_EQ(describe(read_failure(shipped("malformed_local_zip64.jfv"))),
              "Structural: Local ZIP64 entry is invalid or unnecessary.");
    EXPECT_EQ(describe(read_failure(shipped("malformed_central_zip64_offset.jfv"))),
              "Structural: Central ZIP64 offset is invalid or unnecessary.");
}

} // namespace
