// The package-writing commands through the built executable: the independent
// implementation's encryption cases reproduced byte for byte with their exact
// JSON lines, the grammar and error rows of encrypt and assemble-capture,
// argument order, standard input as a pipe, a capture with more chunks than a
// package can hold, and an interrupt in the middle of staging.
#include "cli_case.h"
#include "cli_harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using jfv_test::fixture;

using jfv_test::json_error;

using jfv_test::sha256_hex;

// Names in the guard's work directory; rows that must write nothing compare it with the list taken
// before they ran.
QStringList work_entries(const jfv_test::TempDirGuard& guard) { return jfv_test::entries(guard.work()); }

// The checkout does not keep the 0600 the key loader insists on.
QString copy_key(const jfv_test::TempDirGuard& guard, const QString& relative, const QString& name) {
    // Written into the work directory with mode 0600; the returned path is what the commands get
    // as --key-file.
    const QString path = guard.work_path(name);
    jfv_test::write_file(path, jfv_test::read_file(fixture(relative)), 0600);
    return path;
}

// Every encryption case of the independent implementation: the package it made
// from the key file and the input, reproduced exactly, with the JSON result
// line that names its digests; the text form prints one line.
TEST(CliEncrypt, ReproducesIndependentPackages) {
    // Each case names its key, input or input rule, input name, size and expected digests; a
    // package fixture is optional.
    QFile file(fixture(QStringLiteral("encrypt/cases.json")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
    // QJsonDocument::fromJson on invalid text gives an empty array, so this keeps a broken file
    // from letting the loop pass without checking anything.
    ASSERT_GE(cases.size(), 6);
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("id")).toString().toStdString());
        // A fresh guard for each case, so outputs never collide between cases.
        jfv_test::TempDirGuard guard;
        const QString key = copy_key(guard, c.value(QStringLiteral("key")).toString(), QStringLiteral("key.json"));
        // JSON numbers are doubles, which hold sizes up to 2^53 exactly.
        const auto size = static_cast<qint64>(c.value(QStringLiteral("size")).toDouble());
        // The display name is the input's file name, so the input keeps it.
        const QString input = guard.work_path(c.value(QStringLiteral("input_name")).toString());
        // A case either names a fixture file as its input or gives a rule for generating it.
        if (c.value(QStringLiteral("input")).isString()) {
            jfv_test::write_file(input, jfv_test::read_file(fixture(c.value(QStringLiteral("input")).toString())));
        } else {
            // The rule text must match exactly, so a changed rule in the fixture fails here
            // instead of quietly producing other bytes.
            ASSERT_EQ(c.value(QStringLiteral("input_rule")).toString(),
                      QStringLiteral("byte i is (i * 131 + 7) mod 256, for i from 0 to size - 1"));
            jfv_test::write_file(input, jfv_test::fixture_plaintext(static_cast<std::uint64_t>(size)));
        }
        // Catches an input whose length differs from the declared size.
        ASSERT_EQ(QFileInfo(input).size(), size);

        // The key file supplies the object_uuid the package must carry.
        const QJsonObject key_json = QJsonDocument::fromJson(jfv_test::read_file(key)).object();
        // Ceiling division by 33554432: 33554433 bytes give 2 chunks, exactly 33554432 give 1, and
        // an empty input still takes 1.
        const qint64 chunks = size == 0 ? 1 : (size + 33554431) / 33554432;
        // QJsonObject keeps keys sorted, so the Compact form reproduces the command's line key for
        // key; the ciphertext total adds 16 bytes per chunk, so a 100-byte input expects 116.
        const QJsonObject expected{
            {QStringLiteral("chunk_count"), chunks},
            {QStringLiteral("command"), QStringLiteral("encrypt")},
            {QStringLiteral("format_version"), 1},
            {QStringLiteral("object_uuid"),
             key_json.value(QStringLiteral("deterministic")).toObject().value(QStringLiteral("object_uuid"))},
            {QStringLiteral("ok"), true},
            {QStringLiteral("package_sha256"), c.value(QStringLiteral("package_sha256"))},
            {QStringLiteral("plaintext_sha256"), c.value(QStringLiteral("plaintext_sha256"))},
            {QStringLiteral("schema_version"), 1},
            {QStringLiteral("structural_manifest_authenticated"), true},
            {QStringLiteral("tool_version"), QStringLiteral(JFV_TOOL_VERSION)},
            {QStringLiteral("total_ciphertext_size"), size + 16 * chunks},
            {QStringLiteral("total_plaintext_size"), size},
        };
        const QString output = guard.work_path(QStringLiteral("out.jfv"));
        const jfv_test::ProcessResult json =
            jfv_test::run_cli({QStringLiteral("encrypt"), input, QStringLiteral("--key-file"), key,
                               QStringLiteral("--output"), output, QStringLiteral("--json")});
        EXPECT_EQ(json.status, 0) << json.err.toStdString();
        EXPECT_EQ(json.err.toStdString(), "");
        // The whole line is compared, trailing newline included.
        EXPECT_EQ(json.out.toStdString(),
                  (QJsonDocument(expected).toJson(QJsonDocument::Compact) + '\n').toStdString());
        const QByteArray written = jfv_test::read_file(output);
        // Every case is checked by digest, including those that ship no package file.
        EXPECT_EQ(sha256_hex(written), c.value(QStringLiteral("package_sha256")).toString());
        // Cases that do ship the package are also compared byte for byte.
        if (c.value(QStringLiteral("package")).isString()) {
            EXPECT_TRUE(written == jfv_test::read_file(fixture(c.value(QStringLiteral("package")).toString())));
        }

        // A second output path, so the text run is not refused as writing onto an existing file.
        const QString text_output = guard.work_path(QStringLiteral("out-text.jfv"));
        const jfv_test::ProcessResult text =
            jfv_test::run_cli({QStringLiteral("encrypt"), input, QStringLiteral("--key-file"), key,
                               QStringLiteral("--output"), text_output});
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.out.toStdString(), "encrypt: ok\n");
        // The text run writes the same bytes as the JSON run; only what is printed differs.
        EXPECT_TRUE(jfv_test::read_file(text_output) == written);
    }
}

// The rows of the grammar and of the first engine checks: exact status,
// stdout and stderr, and nothing written.
TEST(CliEncrypt, InvocationTable) {
    jfv_test::TempDirGuard guard;
    const QString input = guard.work_path(QStringLiteral("in.bin"));
    // A real input; rows that must fail before reading it pass `missing` instead.
    jfv_test::write_file(input, "plain");
    const QString root = copy_key(guard, QStringLiteral("encrypt/keys/root-key.json"), QStringLiteral("root.json"));
    const QString export_key =
        copy_key(guard, QStringLiteral("keys/export-direct.json"), QStringLiteral("export.json"));
    const QString private_only =
        copy_key(guard, QStringLiteral("keys/intake-private-2400.json"), QStringLiteral("private.json"));
    const QString out = guard.work_path(QStringLiteral("out.jfv"));
    // Never created; used where a path must not exist or must not be reached.
    const QString missing = guard.work_path(QStringLiteral("missing"));
    // The work directory itself serves as --chunks, so that option names an existing directory.
    const QString chunks = guard.work();

    // Status 2 marks invocation errors, 3 structure errors and 5 I/O errors. Several rows pass
    // `missing` where a later check would fail, so the message shows which check runs first: an
    // export key is refused before the missing input is opened.
    std::vector<jfv_test::CliCase> rows = {
        {.name = "encrypt without --output, before the key file is read",
         .arguments = {"encrypt", input, "--key-file", missing},
         .status = 2,
         .err = "A required command option is missing.\n"},
        {.name = "encrypt without --output, JSON",
         .arguments = {"encrypt", input, "--key-file", missing, "--json"},
         .status = 2,
         .out = json_error("encrypt", "invalid_invocation")},
        {.name = "encrypt without --key-file",
         .arguments = {"encrypt", input, "--output", out},
         .status = 2,
         .err = "A required command option is missing.\n"},
        {.name = "encrypt without the input",
         .arguments = {"encrypt", "--key-file", root, "--output", out},
         .status = 2,
         .err = "Command positional arguments are invalid.\n"},
        {.name = "encrypt with an export key",
         .arguments = {"encrypt", missing, "--key-file", export_key, "--output", out},
         .status = 2,
         .err = "Export keys cannot be used for full-package encryption.\n"},
        {.name = "encrypt of a missing input",
         .arguments = {"encrypt", missing, "--key-file", root, "--output", out},
         .status = 5,
         .err = "Could not open plaintext input.\n"},
        {.name = "encrypt to a Vault Intake key without a public key",
         .arguments = {"encrypt", input, "--key-file", private_only, "--output", out, "--json"},
         .status = 2,
         .out = json_error("encrypt", "invalid_invocation")},
        {.name = "encrypt to a Vault Intake key without a public key, text",
         .arguments = {"encrypt", input, "--key-file", private_only, "--output", out},
         .status = 2,
         .err = "Vault Intake encryption requires an ML-KEM-768 public key.\n"},
        {.name = "encrypt onto an existing file",
         .arguments = {"encrypt", input, "--key-file", root, "--output", root},
         .status = 5,
         .err = "Output exists. Use --overwrite to replace it.\n"},
        {.name = "assemble-capture without --manifest, before anything is read",
         .arguments = {"assemble-capture", "--chunks", missing, "--output", out},
         .status = 2,
         .err = "A required command option is missing.\n"},
        {.name = "assemble-capture with an empty --manifest",
         .arguments = {"assemble-capture", "--manifest", "", "--chunks", chunks, "--output", out},
         .status = 2,
         .err = "Capture manifest, chunks directory, and output are required.\n"},
        {.name = "assemble-capture with a positional",
         .arguments = {"assemble-capture", "x", "--manifest", input, "--chunks", chunks, "--output", out},
         .status = 2,
         .err = "Command positional arguments are invalid.\n"},
        {.name = "assemble-capture of a missing manifest",
         .arguments = {"assemble-capture", "--manifest", missing, "--chunks", chunks, "--output", out, "--json"},
         .status = 3,
         .out = json_error("assemble-capture", "package_structure_invalid")},
        {.name = "assemble-capture of something that is no JSON",
         .arguments = {"assemble-capture", "--manifest", input, "--chunks", chunks, "--output", out},
         .status = 3,
         .err = "Capture manifest is not a JSON object.\n"},
    };
    // Taken after all setup, so the key copies and the input are among the names every row must
    // leave.
    const QStringList before = work_entries(guard);
    for (jfv_test::CliCase& row : rows) {
        // Every row must leave the work directory with exactly these names, so no row may write
        // anything there.
        row.files = {{guard.work(), before}};
        jfv_test::run_case(row);
    }
}

// Flags, valued options and the positional in any order: the same package.
TEST(CliEncrypt, ArgumentOrderDoesNotMatter) {
    jfv_test::TempDirGuard guard;
    const QString input = guard.work_path(QStringLiteral("notes.txt"));
    jfv_test::write_file(input, jfv_test::read_file(fixture(QStringLiteral("encrypt/inputs/notes.txt"))));
    const QString key = copy_key(guard, QStringLiteral("encrypt/keys/scope-key.json"), QStringLiteral("key.json"));
    const QString out = guard.work_path(QStringLiteral("out.jfv"));
    // The fixture package for this key and notes.txt; every order must reproduce it exactly.
    const QByteArray expected =
        jfv_test::read_file(fixture(QStringLiteral("encrypt/packages/encrypt-scope-key-notes.jfv")));
    // --overwrite is in every order because each run writes the same out.jfv again.
    const QList<QStringList> orders = {
        {"encrypt", input, "--key-file", key, "--output", out, "--overwrite", "--json"},
        {"encrypt", "--json", "--output", out, "--overwrite", input, "--key-file", key},
        {"encrypt", "--overwrite", "--key-file", key, "--json", "--output", out, input},
    };
    QByteArray first_stdout;
    for (const QStringList& arguments : orders) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const jfv_test::ProcessResult run = jfv_test::run_cli(arguments);
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        // The first run's stdout becomes the reference that later runs must print as well.
        if (first_stdout.isEmpty()) {
            first_stdout = run.out;
        }
        EXPECT_EQ(run.out, first_stdout);
        // Checked after every run, since each run replaces the file.
        EXPECT_TRUE(jfv_test::read_file(out) == expected);
    }
}

// /dev/stdin fed by a pipe in small, slow writes: the display name is
// "stdin" and the package decrypts to every byte that went in.
TEST(CliEncrypt, StandardInputPipe) {
    jfv_test::TempDirGuard guard;
    const QString key = copy_key(guard, QStringLiteral("keys/root.json"), QStringLiteral("key.json"));
    const QString out = guard.work_path(QStringLiteral("out.jfv"));
    const QString plain = guard.work_path(QStringLiteral("plain.out"));
    QProcess shell;
    shell.setProgram(QStringLiteral("/bin/sh"));
    // $0, $1 and $2 of the sh -c script are the executable, the key and the output that follow the
    // script; five writes with pauses give the command its input in several small pieces.
    shell.setArguments({QStringLiteral("-c"),
                        QStringLiteral("for i in 1 2 3 4 5; do printf 'piece %s;' \"$i\"; sleep 0.05; done | \"$0\" "
                                       "encrypt /dev/stdin --key-file \"$1\" --output \"$2\""),
                        QStringLiteral(JFV_CLI_PATH), key, out});
    shell.start();
    // Gives up after the harness deadline instead of hanging.
    ASSERT_TRUE(shell.waitForFinished(jfv_test::k_deadline_ms));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_EQ(shell.readAllStandardOutput(), "encrypt: ok\n");

    // Decrypting with the same key must give back the concatenated pieces.
    const jfv_test::ProcessResult decrypt = jfv_test::run_cli(
        {QStringLiteral("decrypt"), out, QStringLiteral("--key-file"), key, QStringLiteral("--output"), plain});
    EXPECT_EQ(decrypt.status, 0) << decrypt.err.toStdString();
    EXPECT_EQ(jfv_test::read_file(plain), "piece 1;piece 2;piece 3;piece 4;piece 5;");
}

// 65530 chunks plus the six fixed entries exceed the 65535 entries a package
// may hold: the writer refuses, reported as a structure error.
TEST(CliEncrypt, CaptureWithTooManyChunks) {
    jfv_test::TempDirGuard guard;
    constexpr int k_chunks = 65530;
    const QString chunks = guard.work_path(QStringLiteral("chunks"));
    ASSERT_TRUE(QDir().mkpath(chunks));
    for (int i = 0; i < k_chunks; ++i) {
        // Zero-padded to 16 decimal digits, so names sort in numeric order.
        const QByteArray name = QFile::encodeName(chunks + QStringLiteral("/%1.bin").arg(i, 16, 10, QLatin1Char('0')));
        // O_EXCL, so each name is created new.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 16 bytes per file; 65530 × 16 = 1048480, the total_ciphertext_size the manifest
        // declares, so the sizes agree and the run meets the entry limit.
        ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
        ::close(fd);
    }
    // A direct-content-key manifest declaring 65530 chunks and a plaintext size of zero.
    const QByteArray manifest =
        "{\"chunk_count\":65530,\"chunk_plaintext_size\":33554432,\"content_encryption_algorithm\":\"AES-256-GCM\","
        "\"file_key_wrap\":{\"algorithm\":\"direct-content-key\",\"key_source\":\"direct-content-key\",\"nonce\":\"\","
        "\"recipient_key_version\":0,\"version\":0},\"format_id\":\"jorvelfile-vault\",\"format_version\":1,"
        "\"metadata\":{\"aad_algorithm\":2,\"generation\":1,\"key_source\":\"direct-content-key\",\"key_version\":1,"
        "\"nonce\":\"AAAAAAAAAAAAAAAA\",\"object_kind\":\"file\",\"parent_object_uuid\":\"\",\"recipient_key_version\":0,"
        "\"schema_version\":1,\"vault_uuid\":\"11111111-2222-4333-8444-555555555555\",\"wrap_algorithm\":0,"
        "\"wrapped_key\":\"\"},\"object_uuid\":\"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\","
        "\"package_id\":\"jorvelfile-verification-package\",\"package_version\":1,\"total_ciphertext_size\":1048480,"
        "\"total_plaintext_size\":0}";
    // Wraps the manifest with fixed-length tag fields and empty ciphertext fields.
    const QByteArray capture = "{\"capture_format\":\"jorvelfile-verification-capture\",\"capture_version\":1,"
                               "\"manifest\":" +
                               manifest + ",\"manifest_tag\":\"" + QByteArray(42, 'A') +
                               "A\",\"metadata_ciphertext\":\"\","
                               "\"metadata_tag\":\"" +
                               QByteArray(22, 'A') +
                               "\",\"wrapped_file_key_ciphertext\":\"\","
                               "\"wrapped_file_key_tag\":\"\"}";
    const QString manifest_path = guard.work_path(QStringLiteral("capture.json"));
    jfv_test::write_file(manifest_path, capture);
    const QString out = guard.work_path(QStringLiteral("out.jfv"));
    // Both modes use the same out.jfv; since the first run writes nothing, the second is not
    // refused as existing.
    for (const bool json : {false, true}) {
        QStringList arguments = {QStringLiteral("assemble-capture"),
                                 QStringLiteral("--manifest"),
                                 manifest_path,
                                 QStringLiteral("--chunks"),
                                 chunks,
                                 QStringLiteral("--output"),
                                 out};
        if (json) {
            arguments << QStringLiteral("--json");
        }
        const jfv_test::ProcessResult run = jfv_test::run_cli(arguments);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out.toStdString(),
                  json ? json_error("assemble-capture", "package_structure_invalid").toStdString() : "");
        EXPECT_EQ(run.err.toStdString(), json ? "" : "Archive contains too many entries.\n");
        // Only what the test made is left: no output and no partial file after either run.
        EXPECT_EQ(work_entries(guard), QStringList({"capture.json", "chunks"}));
    }
}

// Ctrl-C while the input is being staged (one chunk already on disk, the next
// read waiting on a FIFO): the run reports the interruption, dies by the
// signal, and leaves no workspace, no save file and the old output as it was.
TEST(CliEncrypt, InterruptDuringStagingLeavesNothing) {
    jfv_test::TempDirGuard guard;
    const QString key = copy_key(guard, QStringLiteral("keys/direct.json"), QStringLiteral("key.json"));
    const QString fifo = guard.work_path(QStringLiteral("input.fifo"));
    // A FIFO lets the test control how much input exists and keep the child's next read blocked.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString out = guard.work_path(QStringLiteral("out.jfv"));
    // An existing output, so --overwrite applies and the old package must survive.
    jfv_test::write_file(out, "old package", 0644);
    jfv_test::Child child({QStringLiteral("encrypt"), fifo, QStringLiteral("--key-file"), key,
                           QStringLiteral("--output"), out, QStringLiteral("--overwrite")});
    ASSERT_TRUE(child.started());

    // The child opens the FIFO after its handlers are in place; a full chunk
    // and a little more are staged before the stop.
    const int writer = jfv_test::open_fifo_writer(fifo, child);
    ASSERT_GE(writer, 0) << "the child never opened its input";
    // 33 writes of 1 MiB, 34603008 bytes in all: one 33554432-byte chunk plus 1048576 bytes of the
    // next.
    const QByteArray block(1 << 20, 'x');
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(::write(writer, block.constData(), static_cast<std::size_t>(block.size())), block.size());
    }
    // The first chunk is on disk and the next read waits on the FIFO: the
    // second chunk is read only once the first is staged, so with the FIFO
    // empty the child is in the second chunk's reads, and asleep it waits in
    // one.
    const bool staging = child.wait_until([&] {
        const QStringList workspaces = QDir(guard.tmp()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Starts at -1 so a failed ioctl never looks like an empty FIFO.
        int unread = -1;
        // All must hold at once: one workspace, its first chunk file present, every written byte
        // read, and the child asleep.
        return workspaces.size() == 1 &&
               QFile::exists(guard.tmp() + QLatin1Char('/') + workspaces.first() +
                             QStringLiteral("/0000000000000000")) &&
               ::ioctl(writer, FIONREAD, &unread) == 0 && unread == 0 && jfv_test::process_state(child.pid()) == 'S';
    });
    // Listed again after the wait, so a missing workspace is reported apart from a child that
    // never blocked.
    const QStringList staged = QDir(guard.tmp()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(staged.size(), 1) << "no workspace while staging";
    EXPECT_TRUE(staging) << "the second read never waited on the FIFO";
    // Sent only after the wait, when the child is taken to be asleep in its read.
    child.signal(SIGINT);

    const jfv_test::Exit exit = child.wait();
    ::close(writer);
    // Killed by SIGINT rather than exiting normally, after writing its message to stderr.
    EXPECT_EQ(exit, jfv_test::killed_by(SIGINT));
    EXPECT_EQ(child.err(), "Interrupted by a signal.\n");
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(jfv_test::read_file(out), "old package");
    // The work directory holds only what the test made: no save file and no new package.
    EXPECT_EQ(work_entries(guard), QStringList({"input.fifo", "key.json", "out.jfv"}));
}

} // namespace
