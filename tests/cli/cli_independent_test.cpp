// Every case of tests/data/independent/cases.json, made by an independent
// implementation of the format, run through the built executable with and
// without --json: exact stdout, stderr and exit status, the decrypted file
// byte-equal to the expected plaintext, no stray file beside the output, and
// an empty TMPDIR after every run.
#include "cli_harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <cctype>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string id;
    QString command;
    QString package;
    QString key; // empty for inspect
    bool allow_legacy_v0 = false;
    QJsonObject expect;
};

// Names the case in gtest's listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }

using jfv_test::fixture;

// Read at registration time so that each case becomes its own test, named by
// its id. A missing or malformed file yields no cases; CasesFile then fails.
std::vector<Case> load_cases() {
    QFile file(fixture(QStringLiteral("cases.json")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    std::vector<Case> cases;
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        cases.push_back(
            {object.value(QStringLiteral("id")).toString().toStdString(),
             object.value(QStringLiteral("command")).toString(), object.value(QStringLiteral("package")).toString(),
             object.value(QStringLiteral("key")).toString(), object.value(QStringLiteral("allow_legacy_v0")).toBool(),
             object.value(QStringLiteral("expect")).toObject()});
    }
    return cases;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> loaded = load_cases();
    return loaded;
}

int exit_status(const QString& category) {
    static const std::map<QString, int> statuses = {
        {QStringLiteral("invalid_invocation"), 2},
        {QStringLiteral("package_structure_invalid"), 3},
        {QStringLiteral("authentication_failed"), 4},
        {QStringLiteral("unsupported_format"), 3},
        {QStringLiteral("legacy_v0_opt_in_required"), 3},
        {QStringLiteral("io_failed"), 5},
        {QStringLiteral("cleanup_failed"), 8},
        {QStringLiteral("vector_mismatch"), 6},
    };
    const auto found = statuses.find(category);
    EXPECT_NE(found, statuses.end()) << "unknown category " << category.toStdString();
    return found == statuses.end() ? -1 : found->second;
}

bool writes_plaintext(const QString& command) {
    return command == QLatin1String("decrypt") || command == QLatin1String("decrypt-export");
}

bool is_export(const QString& command) {
    return command == QLatin1String("verify-export") || command == QLatin1String("decrypt-export");
}

QStringList work_entries(const jfv_test::TempDirGuard& guard) { return jfv_test::entries(guard.work()); }

QByteArray expected_success_line(const Case& c) {
    QJsonObject line = c.expect.value(QStringLiteral("result")).toObject();
    line.insert(QStringLiteral("schema_version"), 1);
    line.insert(QStringLiteral("tool_version"), QStringLiteral(JFV_TOOL_VERSION));
    line.insert(QStringLiteral("command"), c.command);
    line.insert(QStringLiteral("ok"), true);
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray expected_error_line(const Case& c) {
    return jfv_test::json_error(c.command.toUtf8(), c.expect.value(QStringLiteral("category")).toString().toUtf8());
}

class CliIndependent : public ::testing::TestWithParam<Case> {};

TEST_P(CliIndependent, Case) {
    const Case& c = GetParam();
    jfv_test::TempDirGuard guard;
    QStringList base_args = {c.command, fixture(c.package)};
    QStringList resident; // what the work directory holds between runs
    if (!c.key.isEmpty()) {
        // The checkout does not keep the 0600 the loader insists on.
        const QString key = guard.work_path(QStringLiteral("key.json"));
        jfv_test::write_file(key, jfv_test::read_file(fixture(c.key)), 0600);
        base_args << QStringLiteral("--key-file") << key;
        resident << QStringLiteral("key.json");
    }
    if (c.allow_legacy_v0) {
        base_args << QStringLiteral("--allow-legacy-v0");
    }
    const QStringList env = {QStringLiteral("TMPDIR=") + guard.tmp()};
    const bool ok = c.expect.value(QStringLiteral("ok")).toBool();

    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        QStringList args = base_args;
        const QString output_name = json ? QStringLiteral("out-json.bin") : QStringLiteral("out-text.bin");
        const QString output = guard.work_path(output_name);
        if (writes_plaintext(c.command)) {
            args << QStringLiteral("--output") << output;
        }
        if (json) {
            args << QStringLiteral("--json");
        }

        const jfv_test::ProcessResult run = jfv_test::run_cli(args, env);
        EXPECT_EQ(guard.leftovers(), QStringList()) << "TMPDIR not empty";

        if (ok) {
            EXPECT_EQ(run.status, 0) << run.err.toStdString();
            EXPECT_EQ(run.err.toStdString(), "");
            if (json) {
                EXPECT_EQ(run.out.toStdString(), expected_success_line(c).toStdString());
            } else if (is_export(c.command)) {
                // An export result states what it proves, one check a line,
                // and no "<command>: ok" line.
                EXPECT_EQ(run.out.toStdString(), jfv_test::k_export_verified_text.toStdString());
            } else {
                EXPECT_EQ(run.out.toStdString(), (c.command + QStringLiteral(": ok\n")).toStdString());
            }
            if (writes_plaintext(c.command)) {
                const QString plaintext = c.expect.value(QStringLiteral("plaintext")).toString();
                ASSERT_FALSE(plaintext.isEmpty()) << "decrypt case without a plaintext file";
                EXPECT_TRUE(jfv_test::read_file(output) == jfv_test::read_file(fixture(plaintext)))
                    << "output differs from " << plaintext.toStdString();
                struct stat st {};
                ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                QStringList expected_entries = resident;
                expected_entries << output_name;
                expected_entries.sort();
                EXPECT_EQ(work_entries(guard), expected_entries);
                ASSERT_TRUE(QFile::remove(output));
            }
        } else {
            const QString category = c.expect.value(QStringLiteral("category")).toString();
            const QByteArray message = c.expect.value(QStringLiteral("message")).toString().toUtf8();
            EXPECT_EQ(run.status, exit_status(category));
            if (json) {
                EXPECT_EQ(run.out.toStdString(), expected_error_line(c).toStdString());
                EXPECT_EQ(run.err.toStdString(), "");
            } else {
                EXPECT_EQ(run.out.toStdString(), "");
                EXPECT_EQ(run.err.toStdString(), (message + '\n').toStdString());
            }
            // No output and no hidden partial file beside it.
            EXPECT_EQ(work_entries(guard), resident);
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.id;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Independent, CliIndependent, ::testing::ValuesIn(cases()), case_name);

// Guards against the table silently shrinking to nothing: a missing or
// unreadable cases.json must fail, not pass with no cases.
TEST(CliIndependentCases, CasesFile) {
    ASSERT_FALSE(cases().empty());
    std::set<std::string> names;
    for (const Case& c : cases()) {
        EXPECT_TRUE(names.insert(case_name({c, 0})).second) << "duplicate case name " << c.id;
        EXPECT_FALSE(c.command.isEmpty()) << c.id;
        EXPECT_TRUE(QFile::exists(fixture(c.package))) << c.id;
        EXPECT_TRUE(c.key.isEmpty() == (c.command == QLatin1String("inspect"))) << c.id;
        EXPECT_TRUE(c.expect.contains(QStringLiteral("ok"))) << c.id;
    }
}

} // namespace
