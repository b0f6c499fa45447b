// inspect end to end through the built executable: exact stdout, stderr and
// exit status, and an empty TMPDIR afterwards; the snapshot that Qt cannot
// read from its start, through the preloaded shim.
#include "package_builder.h"
#include "cli_case.h"
#include "cli_harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

namespace {

using jfv_test::sha256_hex;

// Points the child's TMPDIR at the guard's own temporary directory, so anything the tool makes
// there stays inside the guard and can be checked.
QStringList tmpdir_env(const jfv_test::TempDirGuard& guard) { return {QStringLiteral("TMPDIR=") + guard.tmp()}; }

TEST(CliInspect, TextJsonAndLink) {
    jfv_test::TempDirGuard guard;
    const QByteArray package = engine_test::PackageBuilder::valid().bytes();
    const QString path = guard.work_path(QStringLiteral("p.jfv"));
    jfv_test::write_file(path, package);
    const QString link = guard.work_path(QStringLiteral("link.jfv"));
    // A symlink to the package must inspect exactly like the package itself; the JSON loop below
    // runs both paths against one expected line.
    ASSERT_TRUE(QFile::link(path, link));

    const auto text = jfv_test::run_cli({QStringLiteral("inspect"), path}, tmpdir_env(guard));
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "inspect: ok\n");
    EXPECT_EQ(text.err, "");

    // Keys are in sorted order. package_sha256 is the digest of the bytes written above, and
    // tool_version is spliced in from JFV_TOOL_VERSION when the test is compiled. The valid
    // package reports one chunk of 16 ciphertext bytes, no plaintext, and an unauthenticated
    // manifest.
    const QByteArray expected =
        "{\"chunk_count\":1,\"command\":\"inspect\",\"format_version\":1,"
        "\"object_uuid\":\"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\",\"ok\":true,\"package_sha256\":\"" +
        sha256_hex(package).toLatin1() +
        "\",\"schema_version\":1,\"structural_manifest_authenticated\":false,\"tool_version\":\"" JFV_TOOL_VERSION "\","
        "\"total_ciphertext_size\":16,\"total_plaintext_size\":0}\n";
    for (const QString& target : {path, link}) {
        const auto json = jfv_test::run_cli({QStringLiteral("--json"), target}, tmpdir_env(guard));
        EXPECT_EQ(json.status, 2); // --json first is the command word
        // --json after the command word is an option, not the command.
        const auto ok =
            jfv_test::run_cli({QStringLiteral("inspect"), QStringLiteral("--json"), target}, tmpdir_env(guard));
        EXPECT_EQ(ok.status, 0);
        EXPECT_EQ(ok.out.toStdString(), expected.toStdString());
        EXPECT_EQ(ok.err, "");
    }
}

TEST(CliInspect, ErrorsByCategory) {
    jfv_test::TempDirGuard guard;
    const QString broken = guard.work_path(QStringLiteral("broken.jfv"));
    // A valid package with one extra entry added fails as a structural error, status 3, and not as
    // I/O.
    engine_test::PackageBuilder::valid().add(QStringLiteral("extra.txt"), "x").write(broken);
    const QString fifo = guard.work_path(QStringLiteral("fifo"));
    // The FIFO is made with the system mkfifo tool. Inspect must fail on it as io_failed, like a
    // directory or a missing path.
    ASSERT_EQ(QProcess::execute(QStringLiteral("mkfifo"), {fifo}), 0);

    // Each row gives the path, the exit status, the stderr line of the text form and the category
    // of the JSON form.
    const struct {
        QString path;
        int status;
        QByteArray message;
        QByteArray category;
    } rows[] = {
        {broken, 3, "Package contains an unexpected entry.", "package_structure_invalid"},
        {fifo, 5, "Could not open package.", "io_failed"},
        {guard.work(), 5, "Could not open package.", "io_failed"},
        {guard.work_path(QStringLiteral("missing.jfv")), 5, "Could not open package.", "io_failed"},
    };
    for (const auto& row : rows) {
        const auto text = jfv_test::run_cli({QStringLiteral("inspect"), row.path}, tmpdir_env(guard));
        EXPECT_EQ(text.status, row.status) << row.path.toStdString();
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err.toStdString(), (row.message + '\n').toStdString());
        // In the JSON form the error goes to stdout as one line with the row's category, and
        // stderr stays empty.
        const auto json =
            jfv_test::run_cli({QStringLiteral("inspect"), row.path, QStringLiteral("--json")}, tmpdir_env(guard));
        EXPECT_EQ(json.status, row.status);
        EXPECT_EQ(json.out.toStdString(), jfv_test::json_error("inspect", row.category).toStdString());
        EXPECT_EQ(json.err, "");
    }
}

// Qt takes a descriptor whose status it cannot get for a sequential device.
// A snapshot it cannot read again from its start fails where the load
// rewinds it, with that step's message, and before the container reader
// sees it.
TEST(CliInspect, SnapshotThatCannotBeReadFromItsStartFailsAtTheRewind) {
    jfv_test::TempDirGuard guard;
    const QString path = guard.work_path(QStringLiteral("p.jfv"));
    engine_test::PackageBuilder::valid().write(path);
    // The shim fails every statx call whose path contains "/package-".
    const jfv_test::Environment shim = {QStringLiteral("JFV_SHIM_FAIL=statx:/package-")};
    // Both forms expect status 5 and an empty TMPDIR afterwards. Whatever the failed run made
    // there must be gone. launch.shim preloads the shim into the tool.
    jfv_test::run_cases({
        {.name = "text",
         .arguments = {QStringLiteral("inspect"), path},
         .status = 5,
         .err = "Package changed or could not be captured.\n",
         .environment = shim,
         .files = {{guard.tmp(), {}}},
         .launch = {.shim = true}},
        {.name = "json",
         .arguments = {QStringLiteral("inspect"), path, QStringLiteral("--json")},
         .status = 5,
         .out = jfv_test::json_error("inspect", "io_failed"),
         .environment = shim,
         .files = {{guard.tmp(), {}}},
         .launch = {.shim = true}},
    });
}

} // namespace
