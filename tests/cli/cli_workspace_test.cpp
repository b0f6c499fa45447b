// The temporary workspaces and the last steps of a run, through the built
// executable: a workspace that another user swaps for a link is never written
// or emptied through it; no workspace is left when descriptors run short or a
// call that makes or removes one fails, except what such a failed removal
// could not remove; a file-size limit gives the ordinary error and cleanup; an
// interrupt during a failing vector fixture ends the run as interrupted; an
// argument that begins with U+FEFF names exactly that file; and a result
// write interrupted on a full pipe still prints the result. Each step is held
// by the preloaded shim, a descriptor limit set in the child, a stopped child
// or a blocked system call, never by timing.
#include "cli_case.h"
#include "cli_harness.h"
#include "sanitizer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using jfv_test::Child;
using jfv_test::ChildOptions;
using jfv_test::CliCase;
using jfv_test::entries;
using jfv_test::exited;
using jfv_test::killed_by;
using jfv_test::read_file;

using jfv_test::fixture;

// Digests of the independent fixture files the vector sets name.
constexpr char k_direct_package[] = "b49a532d1be24b73bff75b21d3f2a7c4a5aa6ec51bd9a86516ab9bcb0affe8be";
constexpr char k_three_chunks[] = "3758aea20a95745ab579fcc7fb1e058db29492841eef25b261a12d5fefb4aa7c";
constexpr char k_root_package[] = "ae2c51473dc4d401df3a1358415392514a6f02956ba45cd000c56683f654c8e9";
constexpr char k_root_plaintext[] = "50bba5259f7673823f4a763279a48cec3bfa011ac4bca3f3934c80666d9cf54f";

class Workspaces : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = guard_.work_path(QStringLiteral("key.json"));
        jfv_test::write_file(key_, read_file(fixture(QStringLiteral("keys/direct.json"))));
        export_key_ = guard_.work_path(QStringLiteral("export.json"));
        jfv_test::write_file(export_key_, read_file(fixture(QStringLiteral("keys/export-root.json"))));
        package_ = guard_.work_path(QStringLiteral("p.jfv"));
        jfv_test::write_file(package_, read_file(fixture(QStringLiteral("packages/direct-three-chunks.jfv"))), 0644);
        root_package_ = guard_.work_path(QStringLiteral("root.jfv"));
        jfv_test::write_file(root_package_, read_file(fixture(QStringLiteral("packages/root-three-chunks.jfv"))), 0644);
        plain_ = guard_.work_path(QStringLiteral("plain.bin"));
        jfv_test::write_file(plain_, QByteArray(4096, 'p'), 0644);
        out_ = guard_.work_path(QStringLiteral("out"));
        ASSERT_TRUE(QDir().mkpath(out_));
    }

    // A vector set of one direct fixture; `key` is its key file's content.
    QString vector_set(const QByteArray& key, const QByteArray& expected) const {
        return write_set(QStringLiteral("set"), package_, key, QStringLiteral("plaintext/three-chunks.bin"), expected,
                         k_direct_package, k_three_chunks, "");
    }

    // A set of one export fixture that verifies, for --export.
    QString export_vector_set() const {
        return write_set(QStringLiteral("export-set"), root_package_, read_file(export_key_),
                         QStringLiteral("plaintext/root-three-chunks.bin"), "null", k_root_package, k_root_plaintext,
                         ",\"verification_scope\":\"content-and-layout\"");
    }

    jfv_test::TempDirGuard guard_;
    QString key_;
    QString export_key_;
    QString package_;
    QString root_package_;
    QString plain_;
    QString out_;

private:
    // `scope` ends the manifest's members.
    QString write_set(const QString& name, const QString& package, const QByteArray& key, const QString& plaintext,
                      const QByteArray& expected, const QByteArray& package_sha256, const QByteArray& plaintext_sha256,
                      const QByteArray& scope) const {
        const QString set = guard_.work_path(name);
        QDir(set).removeRecursively();
        QDir().mkpath(set);
        jfv_test::write_file(set + QStringLiteral("/p.jfv"), read_file(package), 0644);
        jfv_test::write_file(set + QStringLiteral("/k.json"), key, 0644);
        jfv_test::write_file(set + QStringLiteral("/plain.bin"), read_file(fixture(plaintext)), 0644);
        const QByteArray manifest =
            "{\"fixture_manifest_version\":1,\"fixtures\":[{\"expected_error_category\":" + expected +
            ",\"expected_package_sha256\":\"" + package_sha256 + "\",\"expected_plaintext_sha256\":\"" +
            plaintext_sha256 + "\",\"expected_result\":\"" +
            (expected == "null" ? QByteArray("success") : QByteArray("failure")) +
            "\",\"id\":\"one\",\"key_file\":\"k.json\",\"package\":\"p.jfv\",\"plaintext\":\"plain.bin\","
            "\"producer\":\"cli_workspace_test\",\"vector_version\":1}],\"format_version\":1,\"vector_version\":1" +
            scope + "}";
        jfv_test::write_file(set + QStringLiteral("/manifest.json"), manifest, 0644);
        return set + QStringLiteral("/manifest.json");
    }
};

// TMPDIR is a directory everyone may write, without the sticky bit. Right
// after a workspace is made (or, later, while the run syncs its output) the
// run is stopped, and `nobody` renames the workspace away and puts a link to
// a directory of precious files at its name. Whatever the run then reports,
// it writes nothing there and removes nothing from there. An empty directory
// of nobody's put at the name is left too: the removal of the name, unlike
// a link, would succeed on it.
TEST_F(Workspaces, WorkspaceSwappedForALinkIsNeverFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as 'nobody'";
    }
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty() || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "setpriv or the user 'nobody' is missing";
    }
    // nobody must reach the scratch TMPDIR.
    for (const QString& directory : {QFileInfo(guard_.work()).absolutePath(), guard_.work()}) {
        ::chmod(QFile::encodeName(directory).constData(), 0755);
    }
    const QString scratch = guard_.work_path(QStringLiteral("scratch"));
    ASSERT_TRUE(QDir().mkpath(scratch));
    ASSERT_EQ(::chmod(QFile::encodeName(scratch).constData(), 0777), 0);
    const QString precious = guard_.work_path(QStringLiteral("precious"));
    const QString vectors = vector_set(read_file(key_), "null");

    struct Row {
        CliCase run;
        QString at;     // where the run stops
        QString prefix; // of its workspace's name
        // What nobody puts at the name: $1 is the workspace, $2 the precious
        // directory.
        const char* swap = "mv \"$1\" \"$1.moved\" && ln -s \"$2\" \"$1\"";
    };
    const QString o = out_ + QStringLiteral("/o.bin");
    const QString x = out_ + QStringLiteral("/x.jfv");
    const QStringList decrypt{QStringLiteral("decrypt"),  package_, QStringLiteral("--key-file"), key_,
                              QStringLiteral("--output"), o};
    const QStringList encrypt{QStringLiteral("encrypt"),  plain_, QStringLiteral("--key-file"), key_,
                              QStringLiteral("--output"), x};
    const QStringList run_vectors{QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"), vectors};
    const jfv_test::Environment in_scratch{QStringLiteral("TMPDIR=") + scratch};
    const Row rows[] = {
        {{.name = "decrypt, swapped once made",
          .arguments = decrypt,
          .status = 5,
          .err = "Could not create secure verification workspace.\n",
          .environment = in_scratch},
         "mkdir:after:jorvelfile-verify-",
         "jorvelfile-verify-"},
        {{.name = "decrypt, swapped while the output syncs",
          .arguments = decrypt,
          .out = "decrypt: ok\n",
          .environment = in_scratch},
         "fsync:before",
         "jorvelfile-verify-"},
        {{.name = "decrypt, swapped for an empty directory while the output syncs",
          .arguments = decrypt,
          .out = "decrypt: ok\n",
          .environment = in_scratch},
         "fsync:before",
         "jorvelfile-verify-",
         "mv \"$1\" \"$1.moved\" && mkdir \"$1\""},
        {{.name = "inspect, swapped once made",
          .arguments = {QStringLiteral("inspect"), package_},
          .status = 5,
          .err = "Could not create secure verification workspace.\n",
          .environment = in_scratch},
         "mkdir:after:jorvelfile-verify-",
         "jorvelfile-verify-"},
        {{.name = "verify-export, swapped once made",
          .arguments = {QStringLiteral("verify-export"), root_package_, QStringLiteral("--key-file"), export_key_},
          .status = 5,
          .err = "Could not create secure verification workspace.\n",
          .environment = in_scratch},
         "mkdir:after:jorvelfile-verify-",
         "jorvelfile-verify-"},
        {{.name = "encrypt, swapped once made",
          .arguments = encrypt,
          .status = 5,
          .err = "Could not create secure encryption workspace.\n",
          .environment = in_scratch},
         "mkdir:after:jorvelfile-encrypt-",
         "jorvelfile-encrypt-"},
        {{.name = "encrypt, swapped while the package syncs",
          .arguments = encrypt,
          .out = "encrypt: ok\n",
          .environment = in_scratch},
         "fsync:before",
         "jorvelfile-encrypt-"},
        {{.name = "run-test-vectors, swapped once made",
          .arguments = run_vectors,
          .status = 6,
          .out = "run-test-vectors: mismatch\n",
          .environment = in_scratch},
         "mkdir:after:jorvelfile-vectors-",
         "jorvelfile-vectors-"},
        // The workspace left where it was moved to fails the fixture.
        {{.name = "run-test-vectors, swapped while the key copy is cleared",
          .arguments = run_vectors,
          .status = 6,
          .out = "run-test-vectors: mismatch\n",
          .environment = in_scratch},
         "fsync:before",
         "jorvelfile-vectors-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        QDir(out_).removeRecursively();
        QDir().mkpath(out_);
        QDir(precious).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(precious + QStringLiteral("/sub")));
        jfv_test::write_file(precious + QStringLiteral("/0000000000000000"), "precious chunk name\n", 0644);
        jfv_test::write_file(precious + QStringLiteral("/key.json"), "precious key name\n", 0644);
        jfv_test::write_file(precious + QStringLiteral("/sub/deep"), "precious below\n", 0644);
        const QStringList precious_before = entries(precious);

        QString workspace;
        struct stat swapped_in {};
        jfv_test::run_case_stopped_at(row.run, row.at, [&] {
            const QStringList made = QDir(scratch).entryList({row.prefix + QLatin1Char('*')}, QDir::Dirs);
            ASSERT_EQ(made.size(), 1);
            workspace = scratch + QLatin1Char('/') + made.first();
            ChildOptions as_nobody;
            as_nobody.program = setpriv;
            Child swap({QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                        QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("/bin/sh"),
                        QStringLiteral("-c"), QString::fromLatin1(row.swap), QStringLiteral("sh"), workspace, precious},
                       as_nobody);
            ASSERT_EQ(swap.wait(), exited(0)) << swap.err().toStdString();
            ASSERT_EQ(::lstat(QFile::encodeName(workspace).constData(), &swapped_in), 0);
        });
        ASSERT_FALSE(workspace.isEmpty()) << "the run made no workspace to swap";

        // What nobody put at the name is still there, as it was.
        struct stat at_name {};
        EXPECT_EQ(::lstat(QFile::encodeName(workspace).constData(), &at_name), 0);
        EXPECT_EQ(at_name.st_ino, swapped_in.st_ino);
        EXPECT_EQ(at_name.st_mode, swapped_in.st_mode);
        if (S_ISDIR(at_name.st_mode)) {
            EXPECT_EQ(entries(workspace), QStringList{});
        }

        EXPECT_EQ(entries(precious), precious_before);
        EXPECT_EQ(read_file(precious + QStringLiteral("/0000000000000000")), QByteArray("precious chunk name\n"));
        EXPECT_EQ(read_file(precious + QStringLiteral("/key.json")), QByteArray("precious key name\n"));
        EXPECT_EQ(read_file(precious + QStringLiteral("/sub/deep")), QByteArray("precious below\n"));
        // The run emptied its own workspace where it was moved to; only the
        // swapped names are left, and they are nobody's.
        const QString made = QFileInfo(workspace).fileName();
        EXPECT_EQ(entries(workspace + QStringLiteral(".moved")), QStringList{});
        EXPECT_EQ(entries(scratch), (QStringList{made, made + QStringLiteral(".moved")}));
        // Never through the link.
        if (S_ISDIR(at_name.st_mode)) {
            QDir().rmdir(workspace);
        } else {
            QFile::remove(workspace);
        }
        QDir(workspace + QStringLiteral(".moved")).removeRecursively();
    }
}

// What is left in a TMPDIR, each path relative to it, every directory
// below it listed too, with the six random characters of a workspace's name
// as XXXXXX.
QStringList left_in(const QString& tmp) {
    static const QRegularExpression random(QStringLiteral("(jorvelfile-[a-z]+-)[A-Za-z0-9]{6}"));
    QStringList left;
    QDirIterator it(tmp, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        left << QDir(tmp).relativeFilePath(it.next()).replace(random, QStringLiteral("\\1XXXXXX"));
    }
    left.sort();
    return left;
}

// How a run of one command ends, from a descriptor limit on.
struct Outcome {
    int from_limit;
    jfv_test::Ending status;
    QByteArray out;
    QByteArray err;
    // In the output directory afterwards.
    QStringList made{};
};

const QByteArray k_export_checks =
    R"("verification":{"checks":{"chunk_order_and_sizes":"verified","encrypted_chunks":"verified","freshness":"not_independently_verified","manifest_authentication":"verified","metadata":"not_verified","object_uuid_binding":"verified","package_key_pairing":"verified","source_key_wrap":"not_verified"},"verification_scope":"content-and-layout","verification_status":"Content and layout verified"})";

// The --json result of a vector set of one fixture "one" that is expected to
// verify: matched, or failed with `category`.
QByteArray vector_result(const QByteArray& category, bool export_mode) {
    QByteArray fixture = category.isEmpty()
                             ? QByteArray("{\"id\":\"one\",\"matched_expected\":true,")
                             : "{\"error_category\":\"" + category + "\",\"id\":\"one\",\"matched_expected\":false,";
    fixture += "\"package_sha256\":\"" + QByteArray(export_mode ? k_root_package : k_direct_package) +
               "\",\"plaintext_sha256\":\"" + QByteArray(export_mode ? k_root_plaintext : k_three_chunks) + "\"";
    if (export_mode && category.isEmpty()) {
        fixture += "," + k_export_checks;
    }
    QByteArray result = "{\"command\":\"run-test-vectors\",";
    if (!category.isEmpty()) {
        result += "\"error_category\":\"vector_mismatch\",";
    }
    result += "\"format_version\":1,\"ok\":" + QByteArray(category.isEmpty() ? "true" : "false") + ",\"results\":[" +
              fixture + "}],\"schema_version\":1,\"tool_version\":\"" + jfv_test::k_tool_version +
              "\",\"total\":1,\"vector_version\":1";
    if (export_mode) {
        result += ",\"verification_scope\":\"content-and-layout\"";
    }
    return result + "}\n";
}

// Under every descriptor limit from 3 (the dynamic loader cannot even open
// the libraries) up to where every command succeeds, each command that makes
// a workspace ends as it always has and leaves its private TMPDIR empty:
// a workspace whose own open ran out of descriptors is removed by name, and
// one that is in use is emptied and removed with no descriptor beyond those
// the run already held.
TEST_F(Workspaces, NoWorkspaceIsLeftWhenDescriptorsRunShort) {
    JFV_SKIP_DESCRIPTOR_COUNT_UNDER_ASAN();
    const QString tmp = guard_.work_path(QStringLiteral("tmp"));
    const QString o = out_ + QStringLiteral("/o.bin");
    const QString vectors = vector_set(read_file(key_), "null");
    const QString export_vectors = export_vector_set();
    // The dynamic loader's own report, naming the program and the library.
    const Outcome loader{
        3, 127, "", "[..]: error while loading shared libraries: [..]: cannot open shared object file: Error 24\n"};
    const Outcome no_workspace{4, 5, "", "Could not create secure verification workspace.\n"};
    const Outcome no_snapshot{5, 5, "", "Could not create a private ciphertext snapshot.\n"};
    const auto loading_then = [&](std::vector<Outcome> rest) {
        rest.insert(rest.begin(), {loader, no_workspace, no_snapshot});
        return rest;
    };
    struct Command {
        std::string name;
        QStringList arguments;
        std::vector<Outcome> outcomes;
    };
    const Command commands[] = {
        {"verify-package",
         {QStringLiteral("verify-package"), package_, QStringLiteral("--key-file"), key_},
         loading_then({{6, 0, "verify-package: ok\n", ""}})},
        {"inspect", {QStringLiteral("inspect"), package_}, loading_then({{6, 0, "inspect: ok\n", ""}})},
        {"decrypt",
         {QStringLiteral("decrypt"), package_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"), o},
         loading_then({{6, 5, "", "Could not read encrypted chunk.\n"}, {7, 0, "decrypt: ok\n", "", {"o.bin"}}})},
        {"decrypt-export",
         {QStringLiteral("decrypt-export"), root_package_, QStringLiteral("--key-file"), export_key_,
          QStringLiteral("--output"), o},
         loading_then({{6, 5, "", "Could not read encrypted chunk.\n"},
                       {7, 0, jfv_test::k_export_verified_text, "", {"o.bin"}}})},
        {"verify-export",
         {QStringLiteral("verify-export"), root_package_, QStringLiteral("--key-file"), export_key_},
         loading_then({{6, 0, jfv_test::k_export_verified_text, ""}})},
        {"encrypt",
         {QStringLiteral("encrypt"), plain_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"),
          out_ + QStringLiteral("/x.jfv")},
         {loader,
          {4, 5, "", "Could not open plaintext input.\n"},
          {5, 5, "", "Could not create secure encryption workspace.\n"},
          {6, 5, "", "Could not stage encrypted chunk.\n"},
          {7, 0, "encrypt: ok\n", "", {"x.jfv"}}}},
        // The package is held open from its check on: the fixture's
        // workspace cannot be made at 4, its key file not be opened at 5,
        // its key copy not be made at 6.
        {"run-test-vectors",
         {QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"), vectors, QStringLiteral("--json")},
         {loader,
          {4, 6, vector_result("io_failed", false), ""},
          {5, 6, vector_result("vector_mismatch", false), ""},
          {6, 6, vector_result("io_failed", false), ""},
          {7, 0, vector_result("", false), ""}}},
        {"run-test-vectors --export",
         {QStringLiteral("run-test-vectors"), QStringLiteral("--export"), QStringLiteral("--vectors"), export_vectors,
          QStringLiteral("--json")},
         {loader,
          {4, 6, vector_result("io_failed", true), ""},
          {5, 6, vector_result("vector_mismatch", true), ""},
          {6, 6, vector_result("io_failed", true), ""},
          {7, 0, vector_result("", true), ""}}},
    };
    for (const Command& command : commands) {
        for (int limit = 3; limit <= 10; ++limit) {
            const Outcome* outcome = nullptr;
            for (const Outcome& candidate : command.outcomes) {
                if (candidate.from_limit <= limit) {
                    outcome = &candidate;
                }
            }
            ASSERT_NE(outcome, nullptr);
            QDir(tmp).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(tmp));
            QDir(out_).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(out_));
            jfv_test::run_case({.name = command.name + " at " + std::to_string(limit),
                                .arguments = command.arguments,
                                .status = outcome->status,
                                .out = outcome->out,
                                .err = outcome->err,
                                .environment = {QStringLiteral("TMPDIR=") + tmp},
                                .files = {{tmp, {}}, {out_, outcome->made}},
                                .launch = {.limits = {{RLIMIT_NOFILE, static_cast<rlim_t>(limit)}}}});
        }
    }
}

// Each call that makes or removes a workspace fails, through the shim. A
// workspace whose own open or fstat failed is removed again, so the run fails
// as it always has with nothing left. A removal call that fails once (the
// look at an entry, its unlink, the listing's open or read, the open of
// TMPDIR again, the look at the workspace's name there, its removal) is made
// once more, or the workspace's files are removed by the names it made, so
// nothing is left. A call that fails every time leaves exactly what it could
// not remove: an engine run does not report that, a vector fixture whose own
// workspace is left fails with "cleanup_failed".
TEST_F(Workspaces, FailedWorkspaceCallsLeaveOnlyWhatCouldNotBeRemoved) {
    const QString tmp = guard_.work_path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QString vectors = vector_set(read_file(key_), "null");
    struct Command {
        std::string name;
        QStringList arguments;
        // Of the workspaces it makes, in the order they are removed: the
        // engine's first, then a vector fixture's own.
        QStringList prefixes;
        // Looks at the first chunk file before its workspace is removed.
        int chunk_looks;
        QByteArray ok;
        QByteArray no_workspace_out;
        QByteArray no_workspace_err;
        int no_workspace_status;
        QStringList made;
    };
    const Command commands[] = {
        {"verify-package",
         {QStringLiteral("verify-package"), package_, QStringLiteral("--key-file"), key_},
         {QStringLiteral("jorvelfile-verify-")},
         1,
         "verify-package: ok\n",
         "",
         "Could not create secure verification workspace.\n",
         5,
         {}},
        {"encrypt",
         {QStringLiteral("encrypt"), plain_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"),
          out_ + QStringLiteral("/x.jfv")},
         {QStringLiteral("jorvelfile-encrypt-")},
         0,
         "encrypt: ok\n",
         "",
         "Could not create secure encryption workspace.\n",
         5,
         {QStringLiteral("x.jfv")}},
        {"run-test-vectors",
         {QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"), vectors, QStringLiteral("--json")},
         {QStringLiteral("jorvelfile-verify-"), QStringLiteral("jorvelfile-vectors-")},
         1,
         vector_result("", false),
         vector_result("io_failed", false),
         "",
         6,
         {}},
    };
    const QByteArray fixture_left = vector_result("cleanup_failed", false);
    // TMPDIR as the tool opens it again to remove a workspace.
    const QString parent = QFileInfo(tmp).canonicalFilePath();
    enum class Ends { NoWorkspace, Ok, FixtureLeft };
    struct Fail {
        QString call;
        int times = 1; // 0: every time
        int skip = 0;
    };
    struct Row {
        std::string call;
        std::vector<Fail> fails;
        Ends ends;
        QStringList left;
    };
    for (const Command& command : commands) {
        const QString made = command.prefixes.last();
        const QString engine = command.prefixes.first();
        std::vector<Row> rows = {
            {"its open", {{QStringLiteral("open:") + made}}, Ends::NoWorkspace, {}},
            {"its fstat", {{QStringLiteral("fstat:") + made}}, Ends::NoWorkspace, {}},
            {"the look at a chunk file",
             {{QStringLiteral("fstatat:0000000000000000"), 1, command.chunk_looks}},
             Ends::Ok,
             {}},
            {"the unlink of a chunk file", {{QStringLiteral("unlinkat:0000000000000000")}}, Ends::Ok, {}},
            // Reading the listing fails at its start, with every chunk file
            // still in it: the names the workspace made are removed instead.
            {"the listing's read of the engine's", {{QStringLiteral("readdir:") + engine}}, Ends::Ok, {}},
            {"the unlink of a chunk file, every time",
             {{QStringLiteral("unlinkat:0000000000000000"), 0}},
             Ends::Ok,
             {engine + "XXXXXX", engine + "XXXXXX/0000000000000000"}},
            {"the removal of the engine's, every time",
             {{QStringLiteral("rmdir:") + engine, 0}},
             Ends::Ok,
             {engine + "XXXXXX"}},
        };
        for (qsizetype i = 0; i < command.prefixes.size(); ++i) {
            const QString& prefix = command.prefixes.at(i);
            const std::string whose = " of " + prefix.toStdString();
            const std::vector<Row> each = {
                {"the open of TMPDIR to remove" + whose,
                 {{QStringLiteral("open:=") + parent, 1, static_cast<int>(i)}},
                 Ends::Ok,
                 {}},
                {"the listing's open" + whose, {{QStringLiteral("fdopendir:") + prefix}}, Ends::Ok, {}},
                {"the listing's open" + whose + ", every time",
                 {{QStringLiteral("fdopendir:") + prefix, 0}},
                 Ends::Ok,
                 {}},
                {"the look at the name" + whose, {{QStringLiteral("fstatat:") + prefix}}, Ends::Ok, {}},
                {"the removal" + whose, {{QStringLiteral("rmdir:") + prefix}}, Ends::Ok, {}},
            };
            rows.insert(rows.end(), each.begin(), each.end());
        }
        if (command.prefixes.size() > 1) {
            rows.push_back({"the removal of the fixture's, every time",
                            {{QStringLiteral("rmdir:") + made, 0}},
                            Ends::FixtureLeft,
                            {made + "XXXXXX"}});
            // The key copy is neither cleared nor removed by its guard, and
            // the workspace cannot be listed: it still removes the copy it
            // made, by name.
            rows.push_back({"the key copy's unlink twice and the fixture's listing's open, every time",
                            {{QStringLiteral("unlinkat:key.json"), 2}, {QStringLiteral("fdopendir:") + made, 0}},
                            Ends::FixtureLeft,
                            {}});
        }
        for (const Row& row : rows) {
            QDir(out_).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(out_));
            QStringList fail;
            QStringList times;
            QStringList skip;
            for (const Fail& each : row.fails) {
                fail << each.call;
                times << QString::number(each.times);
                skip << QString::number(each.skip);
            }
            const bool made_one = row.ends != Ends::NoWorkspace;
            const CliCase run{.name = command.name + ", " + row.call + " failing",
                              .arguments = command.arguments,
                              .status = !made_one                       ? command.no_workspace_status
                                        : row.ends == Ends::FixtureLeft ? 6
                                                                        : 0,
                              .out = !made_one                       ? command.no_workspace_out
                                     : row.ends == Ends::FixtureLeft ? fixture_left
                                                                     : command.ok,
                              .err = made_one ? QByteArray() : command.no_workspace_err,
                              .environment = {QStringLiteral("TMPDIR=") + tmp,
                                              QStringLiteral("JFV_SHIM_FAIL=") + fail.join(','),
                                              QStringLiteral("JFV_SHIM_FAIL_TIMES=") + times.join(','),
                                              QStringLiteral("JFV_SHIM_FAIL_SKIP=") + skip.join(',')},
                              .files = {{out_, made_one ? command.made : QStringList{}}},
                              .launch = {.shim = true}};
            jfv_test::run_case(run);
            EXPECT_EQ(left_in(tmp), row.left) << run.name;
            QDir(tmp).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(tmp));
        }
    }
}

// Under a file-size limit below what a run writes, the write fails and the
// run reports it as usual, instead of dying by SIGXFSZ with its files left.
TEST_F(Workspaces, FileSizeLimitIsAnOrdinaryWriteFailure) {
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty()) {
        GTEST_SKIP() << "prlimit is missing";
    }
    const QString o = out_ + QStringLiteral("/o.bin");
    const QString x = out_ + QStringLiteral("/x.jfv");
    const auto limited = [&](const char* what, int limit, const QStringList& arguments, const QByteArray& err) {
        return CliCase{.name = what,
                       .arguments = arguments,
                       .status = 5,
                       .err = err,
                       .files = {{out_, {}}},
                       .launch = {.wrapper = {QStringLiteral("prlimit"), QStringLiteral("--fsize=%1").arg(limit),
                                              QStringLiteral("--")}}};
    };
    const CliCase rows[] = {
        // The snapshot is the largest file a decrypt writes.
        limited("decrypt, snapshot", 2048,
                {QStringLiteral("decrypt"), package_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"),
                 o},
                "Package changed or could not be captured.\n"),
        limited("encrypt, staged chunk", 2048,
                {QStringLiteral("encrypt"), plain_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"), x},
                "Could not stage encrypted chunk.\n"),
        // Room for the 4112-byte chunk, not for the package.
        limited("encrypt, package", 5000,
                {QStringLiteral("encrypt"), plain_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"), x},
                "Could not write the .jfv archive: File too large\n"),
    };
    for (const CliCase& row : rows) {
        jfv_test::run_case(row);
        EXPECT_EQ(guard_.leftovers(), QStringList{}) << row.name;
    }
}

// A signal that arrives while a fixture fails for a reason of its own (here
// its key file, while the copy is cleared on the way out) ends the run as
// interrupted, with the signal, not with that fixture's error.
TEST_F(Workspaces, InterruptDuringAFailingFixtureEndsTheRun) {
    const QString manifest = vector_set("{\"not\":\"a key\"}", "\"invalid_invocation\"");
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        QStringList arguments{QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"), manifest};
        if (json) {
            arguments << QStringLiteral("--json");
        }
        jfv_test::run_case({.name = json ? "--json" : "text",
                            .arguments = arguments,
                            .status = killed_by(SIGINT),
                            .out = json ? jfv_test::json_error("run-test-vectors", "io_failed") : QByteArray(),
                            .err = json ? QByteArray() : QByteArray("Interrupted by a signal.\n"),
                            .environment = {QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGINT),
                                            QStringLiteral("JFV_SHIM_SIGNAL_AT=fsync:after")},
                            .launch = {.shim = true}});
        EXPECT_EQ(guard_.leftovers(), QStringList{});
    }
}

// U+FEFF is a character like any other: an output named with it at the start
// gets exactly those bytes. Bytes that are no UTF-8 are still refused.
TEST_F(Workspaces, ArgumentBeginningWithAByteOrderMarkIsTakenAsIs) {
    const QByteArray directory = QFile::encodeName(out_) + '/';
    // Run in the output directory, so the output argument begins with the mark.
    ChildOptions options;
    options.directory = out_;
    const auto raw = [&](const QByteArray& output) {
        return jfv_test::RawArguments{
            {"decrypt", QFile::encodeName(package_), "--key-file", QFile::encodeName(key_), "--output", output}};
    };
    Child good(raw("\xEF\xBB\xBFo.bin"), options);
    const jfv_test::ProcessResult made = good.finish();
    EXPECT_EQ(made.status, 0) << made.err.toStdString();
    EXPECT_EQ(made.out, QByteArray("decrypt: ok\n"));
    // Qt's own decoding would drop the mark: the name is looked up by its bytes.
    EXPECT_EQ(entries(out_).size(), 1);
    struct stat status {};
    EXPECT_EQ(::lstat((directory + "\xEF\xBB\xBFo.bin").constData(), &status), 0);
    EXPECT_NE(::lstat((directory + "o.bin").constData(), &status), 0);

    Child bad(raw("\xEF\xBB\xBF\xFFo.bin"), options);
    const jfv_test::ProcessResult refused = bad.finish();
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, QByteArray("Arguments must be valid text in the locale's encoding (UTF-8).\n"));
    EXPECT_EQ(entries(out_).size(), 1);
}

// Past the point of no return a signal no longer ends the run, but it does
// interrupt a result write blocked on a full pipe: the write is completed, so
// a run that exits 0 has printed its result.
TEST_F(Workspaces, InterruptedResultWriteIsCompleted) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Full before the tool writes anything.
    const int flags = ::fcntl(pipe_fds[1], F_GETFL);
    ::fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK);
    const QByteArray filler(4096, 'f');
    qint64 filled = 0;
    for (ssize_t written = 0; (written = ::write(pipe_fds[1], filler.constData(), filler.size())) > 0;) {
        filled += written;
    }
    ::fcntl(pipe_fds[1], F_SETFL, flags);
    ChildOptions options;
    options.out_fd = pipe_fds[1];
    // The result is the run's first write to a pipe.
    options.environment = jfv_test::shim_environment() << QStringLiteral("JFV_SHIM_ANNOUNCE_AT=write:before:pipe:");
    options.announcements = true;
    Child child(QStringList{QStringLiteral("inspect"), package_}, options);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(child.wait_asleep_in("write"));
    child.signal(SIGTERM);
    // Once the signal is no longer pending it has been handled, and the write
    // it found blocked on the full pipe has returned; only then is the pipe
    // drained. (The retried write may block again at once, so "no longer in
    // write" is no state to wait for.)
    ASSERT_TRUE(child.wait_until([&] { return !jfv_test::signal_pending(child.pid(), SIGTERM); }) || !child.running());
    QByteArray read_back;
    char block[4096];
    for (ssize_t got = 0; (got = ::read(pipe_fds[0], block, sizeof block)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(got, 0);
        read_back.append(block, got);
    }
    ::close(pipe_fds[0]);
    EXPECT_EQ(child.wait(), exited(0));
    EXPECT_EQ(read_back.size(), filled + 12);
    EXPECT_EQ(read_back.mid(filled), QByteArray("inspect: ok\n"));
}

} // namespace
