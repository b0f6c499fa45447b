#include "container_test_support.h"
#include "crc32.h"
#include "test_files.h"

#include <gtest/gtest.h>

namespace {

using namespace jfv_container_test;

using jfv_test::sha256_hex;

// Containers from the writer are plain stored ZIP files to tools that no one
// here wrote: they test clean, and Python reads back the same names (UTF-8
// flagged), sizes, CRC-32s, offsets and data.
TEST(ContainerInterop, ExternalToolsAcceptWriterOutput) {
    jfv_test::TempDirGuard guard;
    QByteArray pattern(70000, Qt::Uninitialized);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>(i * 13 + 5);
    }
    const QList<Item> items = {
        {"jfv.json", R"({"format_version":1})"},
        {"chunks/000000", pattern},
        {"empty", ""},
        {"\xC3\xA9t\xC3\xA9/caf\xC3\xA9.txt", "utf-8 name"},
        {"A", "upper"},
        {"a", "lower"},
    };
    const QString path = guard.work_path(QStringLiteral("six.jfv"));
    jfv_test::write_file(path, write_archive(items));
    expect_external_tools_accept(path);

    QStringList expected;
    std::uint64_t offset = 0;
    for (const Item& item : items) {
        expected << listing_line(item.name, static_cast<std::uint64_t>(item.data.size()), jorvel::jfv::crc32(item.data),
                                 offset, sha256_hex(item.data));
        offset += 30 + static_cast<std::uint64_t>(item.name.size() + item.data.size());
    }
    EXPECT_EQ(python_listing(path, true), expected);
}

// The golden single entry, byte for byte as pinned in the writer's tests.
TEST(ContainerInterop, ExternalToolsAcceptTheGoldenVector) {
    jfv_test::TempDirGuard guard;
    const QString path = guard.work_path(QStringLiteral("one.jfv"));
    jfv_test::write_file(path, jfv_test::read_file(jfv_test::data_path(QStringLiteral("container/one_entry.jfv"))));
    expect_external_tools_accept(path);
    EXPECT_EQ(python_listing(path, true), QStringList{listing_line("a", 2, 0x8FE62899u, 0, sha256_hex("xy"))});
}

// 65535 entries: ZIP64 by count alone.
TEST(ContainerInterop, Zip64ByCount) {
    jfv_test::TempDirGuard guard;
    QList<Item> items;
    for (int i = 0; i < 0xFFFF; ++i) {
        items.append({"e/" + QByteArray::number(i).rightJustified(5, '0'), QByteArray::number(i % 10)});
    }
    const QString path = guard.work_path(QStringLiteral("many.jfv"));
    jfv_test::write_file(path, write_archive(items, engine_limits()));
    expect_external_tools_accept(path);
    const QStringList listing = python_listing(path, false);
    ASSERT_EQ(listing.size(), 0xFFFF);
    EXPECT_EQ(listing.last(), listing_line("e/65534", 1, jorvel::jfv::crc32(QByteArray("4")), 0xFFFEull * 38));
}

// Archives that an independent ZIP writer produces are valid ZIP files but
// not canonical containers.
TEST(ContainerInterop, PythonZipfileArchivesAreRejected) {
    jfv_test::TempDirGuard guard;
    struct Case {
        const char* script;
        const char* message;
    };
    const QList<Case> cases = {
        {"z.writestr('a', b'xy')", "Local ZIP entry header is noncanonical."},
        // As close as Python gets: UTF-8 flag, 1980 date, stored; but it
        // records its host system in "version made by".
        {"i = zipfile.ZipInfo('\\u00e9', date_time=(1980, 1, 1, 0, 0, 0)); i.external_attr = 0; "
         "z.writestr(i, b'xy')",
         "Central ZIP entry header is noncanonical."},
    };
    for (const Case& c : cases) {
        const QString path = guard.work_path(QStringLiteral("python.zip"));
        const QString script =
            QStringLiteral("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n    ") +
            QString::fromUtf8(c.script) + QLatin1Char('\n');
        const ToolResult made = run_tool(QStringLiteral("python3"), {"-c", script, path});
        ASSERT_EQ(made.status, 0) << made.err.toStdString();
        const QByteArray bytes = jfv_test::read_file(path);
        const ToolResult check = run_tool(QStringLiteral("python3"), {"-m", "zipfile", "-t", path});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(describe(read_failure(bytes)), std::string("Structural: ") + c.message) << c.script;
    }
}

} // namespace
