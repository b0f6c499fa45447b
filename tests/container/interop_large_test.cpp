#include "container_test_support.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

using namespace jfv_container_test;

constexpr std::uint64_t k_sentinel = 0xFFFFFFFFu;

// Archives past 4 GiB, written as sparse files through a sequential device so
// that offsets must come from the byte count.
void write_sparse(const QString& path, const QList<JfvArchiveWriteEntry>& entries) {
    SparseFileDevice device(path);
    ASSERT_TRUE(device.isOpen());
    JfvArchiveLimits limits = engine_limits();
    limits.maximum_entry_bytes = std::uint64_t{1} << 40;
    ASSERT_EQ(describe(failure_of([&] { jorvel::jfv::JfvArchiveWriter::write(device, entries, limits); })), "success");
    ASSERT_TRUE(device.finish());
}

// An entry of 0xFFFFFFFE bytes needs no ZIP64 of its own; the entry after it
// has an offset-only ZIP64 central header, and the archive needs the ZIP64
// end records because its directory starts past 0xFFFFFFFF.
TEST(ContainerInteropLarge, OffsetOnlyZip64) {
    jfv_test::TempDirGuard guard;
    const QString path = guard.work_path(QStringLiteral("offset.jfv"));
    const JfvArchiveWriteEntry edge = zero_entry("edge", k_sentinel - 2, "e");
    const JfvArchiveWriteEntry next = write_entry("next", "after the edge");
    write_sparse(path, {edge, next});
    expect_external_tools_accept(path);
    EXPECT_EQ(python_listing(path, false),
              (QStringList{listing_line("edge", k_sentinel - 1, edge.crc32, 0),
                           listing_line("next", next.uncompressed_size, next.crc32, 30 + 4 + k_sentinel - 1)}));
}

// A ZIP64 local header and a size-only ZIP64 central header, then an
// offset-only one. The big entry holds 0x100000000 bytes, not 0xFFFFFFFF:
// Info-ZIP unzip 6.0 takes the next entry's ZIP64 extra to hold sizes when the
// previous entry's true size happens to equal the sentinel, and then reports
// a valid archive as corrupt. The 0xFFFFFFFF boundary itself is covered by
// the writer's tests on a virtual device.
TEST(ContainerInteropLarge, SizeAndOffsetZip64) {
    jfv_test::TempDirGuard guard;
    const QString path = guard.work_path(QStringLiteral("sizes.jfv"));
    const JfvArchiveWriteEntry size = zero_entry("size", k_sentinel, "s");
    const JfvArchiveWriteEntry off = write_entry("off", "hello");
    write_sparse(path, {size, off});
    expect_external_tools_accept(path);
    EXPECT_EQ(python_listing(path, false),
              (QStringList{listing_line("size", k_sentinel + 1, size.crc32, 0),
                           listing_line("off", 5, off.crc32, 30 + 4 + 20 + k_sentinel + 1)}));
}

} // namespace
