// The command line's contract: arguments -> exact stdout, stderr and status.
#include "cli_case.h"
#include "cli_harness.h"
#include "test_files.h"
#include "verifier_build_info.h"

#include <gtest/gtest.h>

namespace {

using jfv_test::CliCase;

QByteArray json_error(const QByteArray& command, const QByteArray& category = "invalid_invocation") {
    return jfv_test::json_error(command, category);
}

const QByteArray k_usage = "Usage: jorvelfile-verify <command> ...\n";
const QByteArray k_unknown = "Unknown command.\n";
const QByteArray k_missing_or_repeated = "A command option is missing or repeated.\n";
const QByteArray k_repeated = "A command option is repeated.\n";
const QByteArray k_unknown_option = "Unknown command option.\n";
const QByteArray k_positionals = "Command positional arguments are invalid.\n";
const QByteArray k_no_package = "Could not open package.\n";
const QByteArray k_no_key_file = "Could not open key file.\n";
const QByteArray k_option_missing = "A required command option is missing.\n";

using L = QStringList;

const CliCase k_rows[] = {
    {"no_arguments", L{}, 2, "", k_usage},
    {"json_alone_is_the_command_word", L{"--json"}, 2, json_error("--json"), ""},
    {"unknown_word", L{"frobnicate"}, 2, "", k_unknown},
    {"unknown_word_json_later", L{"frobnicate", "x", "--json"}, 2, json_error("frobnicate"), ""},
    {"case_variant", L{"Inspect", "p.jfv"}, 2, "", k_unknown},
    {"case_variant_version", L{"--VERSION"}, 2, "", k_unknown},
    {"empty_word", L{""}, 2, "", k_unknown},
    {"version_positional", L{"--version", "x"}, 2, "", k_positionals},
    {"version_foreign_flag", L{"--version", "--overwrite"}, 2, "", k_unknown_option},
    {"version_json_twice", L{"--version", "--json", "--json"}, 2, json_error("--version"), ""},
    {"inspect_none", L{"inspect"}, 2, "", k_positionals},
    {"inspect_two", L{"inspect", "a", "b"}, 2, "", k_positionals},
    {"inspect_json_twice", L{"inspect", "p", "--json", "--json"}, 2, json_error("inspect"), ""},
    {"inspect_foreign_valued", L{"inspect", "p", "--key-file", "k"}, 2, "", k_unknown_option},
    {"inspect_equals_form", L{"inspect", "p", "--output=x"}, 2, "", k_unknown_option},
    {"inspect_double_dash", L{"inspect", "p", "--"}, 2, "", k_unknown_option},
    {"inspect_lone_hyphen_positional", L{"inspect", "-"}, 5, "", k_no_package},
    {"inspect_single_hyphen_positional", L{"inspect", "-x"}, 5, "", k_no_package},
    {"inspect_unknown_option_before_count", L{"inspect", "--bogus"}, 2, "", k_unknown_option},
    {"verify_key_file_then_json", L{"verify-package", "p", "--key-file", "--json"}, 2, json_error("verify-package"),
     ""},
    {"verify_key_file_twice", L{"verify-package", "p", "--key-file", "a", "--key-file", "b"}, 2, "",
     k_missing_or_repeated},
    {"verify_key_file_last", L{"verify-package", "p", "--key-file"}, 2, "", k_missing_or_repeated},
    {"verify_alias_key_file_last", L{"verify", "p", "--key-file"}, 2, "", k_missing_or_repeated},
    {"verify_alias_json", L{"verify", "--json", "p", "--key-file"}, 2, json_error("verify"), ""},
    {"verify_legacy_twice", L{"verify", "p", "--allow-legacy-v0", "--allow-legacy-v0"}, 2, "", k_repeated},
    {"verify_overwrite_foreign", L{"verify", "p", "--overwrite"}, 2, "", k_unknown_option},
    {"verify_empty_value_passes_grammar", L{"verify-package", "p", "--key-file", ""}, 5, "", k_no_key_file},
    {"verify_interleaved", L{"verify-package", "--key-file", "k", "--allow-legacy-v0", "p"}, 5, "", k_no_key_file},
    {"verify_no_key_file", L{"verify-package", "p"}, 2, "", k_option_missing},
    {"verify_no_key_file_json", L{"verify", "p", "--json"}, 2, json_error("verify"), ""},
    {"decrypt_output_before_key_file", L{"decrypt", "p", "--key-file", "missing"}, 2, "", k_option_missing},
    {"decrypt_missing_key_file", L{"decrypt", "p", "--output", "o", "--key-file", "missing"}, 5, "", k_no_key_file},
    {"verify_export_no_key_file", L{"verify-export", "p"}, 2, "", k_option_missing},
    {"decrypt_export_key_file_before_output", L{"decrypt-export", "p", "--key-file", "missing"}, 5, "", k_no_key_file},
    {"encrypt_output_before_key_file", L{"encrypt", "in", "--key-file", "missing"}, 2, "", k_option_missing},
    {"encrypt_missing_key_file", L{"encrypt", "--output", "o", "in", "--key-file", "missing", "--overwrite"}, 5, "",
     k_no_key_file},
    {"assemble_no_manifest", L{"assemble-capture", "--chunks", "c", "--output", "o"}, 2, "", k_option_missing},
    {"assemble_no_chunks", L{"assemble-capture", "--manifest", "m", "--output", "o"}, 2, "", k_option_missing},
    {"assemble_no_output", L{"assemble-capture", "--manifest", "m", "--chunks", "c"}, 2, "", k_option_missing},
    {"first_offender_decides", L{"decrypt", "p", "--bogus", "--overwrite", "--overwrite"}, 2, "", k_unknown_option},
    {"repeat_before_unknown", L{"decrypt", "p", "--overwrite", "--overwrite", "--bogus"}, 2, "", k_repeated},
    {"decrypt_two_positionals", L{"decrypt", "a", "b", "--key-file", "k", "--output", "o"}, 2, "", k_positionals},
    {"verify_export_legacy_foreign", L{"verify-export", "p", "--allow-legacy-v0"}, 2, "", k_unknown_option},
    {"decrypt_export_overwrite_foreign", L{"decrypt-export", "p", "--overwrite"}, 2, "", k_unknown_option},
    {"encrypt_no_input", L{"encrypt", "--key-file", "k", "--output", "o"}, 2, "", k_positionals},
    {"run_vectors_positional", L{"run-test-vectors", "x"}, 2, "", k_positionals},
    {"run_vectors_export_twice", L{"run-test-vectors", "--export", "--export"}, 2, "", k_repeated},
    {"run_vectors_vectors_last", L{"run-test-vectors", "--vectors"}, 2, "", k_missing_or_repeated},
    {"assemble_positional", L{"assemble-capture", "x"}, 2, "", k_positionals},
    {"assemble_chunks_then_flag", L{"assemble-capture", "--chunks", "--overwrite"}, 2, "", k_missing_or_repeated},
    {"report_key_file_foreign", L{"create-report", "--key-file", "k"}, 2, "", k_unknown_option},
    {"report_missing_results", L{"create-report", "--results", "r", "--output", "o"}, 5, "",
     "Could not read report results.\n"},
    {"vectors_empty_value_is_the_path", L{"run-test-vectors", "--vectors", "", "--json"}, 6,
     json_error("run-test-vectors", "vector_mismatch"), ""},
    {"report_results_twice", L{"create-report", "--results", "a", "--results", "b"}, 2, "", k_missing_or_repeated},
    // The application object claims "-qmljsdebugger" forms for itself; the
    // grammar must still see each of them as typed.
    {"qmljsdebugger_second_positional", L{"inspect", "p", "-qmljsdebugger", "--json"}, 2, json_error("inspect"), ""},
    {"qmljsdebugger_equals_positional", L{"inspect", "-qmljsdebugger=x"}, 5, "", k_no_package},
    {"qmljsdebugger_double_dash_unknown", L{"inspect", "p", "--qmljsdebugger=x"}, 2, "", k_unknown_option},
    {"qmljsdebugger_command_word", L{"-qmljsdebugger=x", "--version"}, 2, "", k_unknown},
    {"qmljsdebugger_key_file_value", L{"verify-package", "p", "--key-file", "-qmljsdebugger=x"}, 5, "", k_no_key_file},
    {"qmljsdebugger_key_file_value_then_positional", L{"verify-package", "p", "--key-file", "-qmljsdebugger", "x"}, 2,
     "", k_positionals},
    {"qmljsdebugger_double_dash_key_file_value", L{"verify", "p", "--key-file", "--qmljsdebugger=x", "--json"}, 2,
     json_error("verify"), ""},
};

class CliGrammar : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliGrammar, PrintsExactlyAndExits) {
    jfv_test::TempDirGuard guard;
    jfv_test::run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, CliGrammar, ::testing::ValuesIn(k_rows),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; });

// The revision lines are what the generated header holds; the
// build_info_revision test checks the header against git.
TEST(CliVersion, TextHasEightLines) {
    namespace build = jf::verification::build;
    const auto result = jfv_test::run_cli({"--version"});
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(result.err.isEmpty());
    EXPECT_EQ(result.out, QByteArray("jorvelfile-verify " JFV_TOOL_VERSION "\n") +
                              "source commit: " + build::k_source_commit_text +
                              "\nsource tree SHA-256: " + build::k_source_tree_sha256_text +
                              "\nsource tree dirty: " + build::k_source_tree_dirty_text +
                              "\n"
                              "target: Linux-x86_64\n"
                              "architecture: x86_64\n"
                              "package versions: 1\n"
                              "format versions: 0 (explicit legacy opt-in), 1\n");
    // An unknown revision is never printed as zeros, nor as a clean tree.
    const bool commit_known = QByteArray(build::k_source_commit) != QByteArray(40, '0');
    const bool tree_known = QByteArray(build::k_source_tree_sha256) != QByteArray(64, '0');
    EXPECT_EQ(QByteArray(build::k_source_commit_text), commit_known ? build::k_source_commit : "unknown");
    EXPECT_EQ(QByteArray(build::k_source_tree_sha256_text), tree_known ? build::k_source_tree_sha256 : "unknown");
    EXPECT_EQ(QByteArray(build::k_source_tree_dirty_text), tree_known ? "no" : "unknown");
}

TEST(CliVersion, JsonMembers) {
    namespace build = jf::verification::build;
    const auto result = jfv_test::run_cli({"--json", "--version"});
    // --json first: the command word is then "--json", an unknown command.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, json_error("--json"));

    const auto ok = jfv_test::run_cli({"--version", "--json"});
    ASSERT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.err.isEmpty());
    EXPECT_EQ(ok.out,
              QByteArray("{\"architecture\":\"x86_64\",\"build_target\":\"Linux-x86_64\",\"command\":\"--version\","
                         "\"format_versions\":[0,1],\"ok\":true,\"package_versions\":[1],\"schema_version\":1,"
                         "\"source_commit\":\"") +
                  build::k_source_commit + "\",\"source_tree_dirty\":false,\"source_tree_sha256\":\"" +
                  build::k_source_tree_sha256 + "\",\"tool_version\":\"" JFV_TOOL_VERSION "\"}\n");
}

} // namespace
