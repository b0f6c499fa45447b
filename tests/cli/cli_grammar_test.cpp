// The command line's contract: arguments -> exact stdout, stderr and status.
#include "cli_case.h"
#include "cli_harness.h"
#include "test_files.h"
#include "verifier_build_info.h"

#include <gtest/gtest.h>

namespace {

using jfv_test::CliCase;

// Wraps the shared helper so most grammar rows only name the command word. The category defaults
// to invalid_invocation, the category for grammar failures; the empty-vectors row overrides it
// with vector_mismatch. The command word is the first argument exactly as typed, so a leading
// "--json" becomes the command word itself.
QByteArray json_error(const QByteArray& command, const QByteArray& category = "invalid_invocation") {
    return jfv_test::json_error(command, category);
}

// Printed on stderr with status 2, but only when there are no arguments at all.
const QByteArray k_usage = "Usage: jorvelfile-verify <command> ...\n";
// The command word is matched exactly and case-sensitively, so "Inspect", "--VERSION", the empty
// string and "-qmljsdebugger=x" all get this message.
const QByteArray k_unknown = "Unknown command.\n";
// One message covers two faults: a valued option given twice, and a valued option with no value
// after it. The rows show that a following word starting with "--" does not count as a value, as
// with "--chunks --overwrite". The empty string and "-qmljsdebugger=x" are taken as values.
const QByteArray k_missing_or_repeated = "A command option is missing or repeated.\n";
// Reserved for valueless flags given twice, such as --allow-legacy-v0, --overwrite and --export. A
// repeated valued option gets the combined message above instead.
const QByteArray k_repeated = "A command option is repeated.\n";
// Covers any option the command does not own. It also covers the "--name=value" form, which is
// never split, and a bare "--", which is not an end-of-options marker.
const QByteArray k_unknown_option = "Unknown command option.\n";
// Raised for a wrong positional count. Examples are none or two for inspect, any for --version,
// run-test-vectors and assemble-capture, and none for encrypt.
const QByteArray k_positionals = "Command positional arguments are invalid.\n";
// Status 5 means the grammar accepted the arguments and the later file open failed. That is how
// the rows prove that "-" and "-x" are read as a package path, not as options.
const QByteArray k_no_package = "Could not open package.\n";
// Also status 5. The key file is opened only after every required option is present, so reaching
// this message shows the grammar passed.
const QByteArray k_no_key_file = "Could not open key file.\n";
// The order of the rows shows which options each command requires. decrypt and encrypt stop here
// without --output even though their key file is missing. decrypt-export with no --output instead
// gets as far as opening the key file.
const QByteArray k_option_missing = "A required command option is missing.\n";

// Each row gives the arguments, the exit status and the one stream it expects. JSON rows set only
// .out and text rows only .err, because an error goes to stdout as one JSON line whenever --json
// appears anywhere after the command word. When several words are wrong, the first offender in
// argument order picks the message, as the first_offender_decides and repeat_before_unknown rows
// show.
const CliCase k_rows[] = {
    {.name = "no_arguments", .arguments = {}, .status = 2, .err = k_usage},
    {.name = "json_alone_is_the_command_word", .arguments = {"--json"}, .status = 2, .out = json_error("--json")},
    {.name = "unknown_word", .arguments = {"frobnicate"}, .status = 2, .err = k_unknown},
    {.name = "unknown_word_json_later",
     .arguments = {"frobnicate", "x", "--json"},
     .status = 2,
     .out = json_error("frobnicate")},
    {.name = "case_variant", .arguments = {"Inspect", "p.jfv"}, .status = 2, .err = k_unknown},
    {.name = "case_variant_version", .arguments = {"--VERSION"}, .status = 2, .err = k_unknown},
    {.name = "empty_word", .arguments = {""}, .status = 2, .err = k_unknown},
    {.name = "version_positional", .arguments = {"--version", "x"}, .status = 2, .err = k_positionals},
    {.name = "version_foreign_flag", .arguments = {"--version", "--overwrite"}, .status = 2, .err = k_unknown_option},
    {.name = "version_json_twice",
     .arguments = {"--version", "--json", "--json"},
     .status = 2,
     .out = json_error("--version")},
    {.name = "inspect_none", .arguments = {"inspect"}, .status = 2, .err = k_positionals},
    {.name = "inspect_two", .arguments = {"inspect", "a", "b"}, .status = 2, .err = k_positionals},
    {.name = "inspect_json_twice",
     .arguments = {"inspect", "p", "--json", "--json"},
     .status = 2,
     .out = json_error("inspect")},
    {.name = "inspect_foreign_valued",
     .arguments = {"inspect", "p", "--key-file", "k"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "inspect_equals_form", .arguments = {"inspect", "p", "--output=x"}, .status = 2, .err = k_unknown_option},
    {.name = "inspect_double_dash", .arguments = {"inspect", "p", "--"}, .status = 2, .err = k_unknown_option},
    {.name = "inspect_lone_hyphen_positional", .arguments = {"inspect", "-"}, .status = 5, .err = k_no_package},
    {.name = "inspect_single_hyphen_positional", .arguments = {"inspect", "-x"}, .status = 5, .err = k_no_package},
    {.name = "inspect_unknown_option_before_count",
     .arguments = {"inspect", "--bogus"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "verify_key_file_then_json",
     .arguments = {"verify-package", "p", "--key-file", "--json"},
     .status = 2,
     .out = json_error("verify-package")},
    {.name = "verify_key_file_twice",
     .arguments = {"verify-package", "p", "--key-file", "a", "--key-file", "b"},
     .status = 2,
     .err = k_missing_or_repeated},
    {.name = "verify_key_file_last",
     .arguments = {"verify-package", "p", "--key-file"},
     .status = 2,
     .err = k_missing_or_repeated},
    {.name = "verify_alias_key_file_last",
     .arguments = {"verify", "p", "--key-file"},
     .status = 2,
     .err = k_missing_or_repeated},
    {.name = "verify_alias_json",
     .arguments = {"verify", "--json", "p", "--key-file"},
     .status = 2,
     .out = json_error("verify")},
    {.name = "verify_legacy_twice",
     .arguments = {"verify", "p", "--allow-legacy-v0", "--allow-legacy-v0"},
     .status = 2,
     .err = k_repeated},
    {.name = "verify_overwrite_foreign",
     .arguments = {"verify", "p", "--overwrite"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "verify_empty_value_passes_grammar",
     .arguments = {"verify-package", "p", "--key-file", ""},
     .status = 5,
     .err = k_no_key_file},
    {.name = "verify_interleaved",
     .arguments = {"verify-package", "--key-file", "k", "--allow-legacy-v0", "p"},
     .status = 5,
     .err = k_no_key_file},
    {.name = "verify_no_key_file", .arguments = {"verify-package", "p"}, .status = 2, .err = k_option_missing},
    {.name = "verify_no_key_file_json",
     .arguments = {"verify", "p", "--json"},
     .status = 2,
     .out = json_error("verify")},
    {.name = "decrypt_output_before_key_file",
     .arguments = {"decrypt", "p", "--key-file", "missing"},
     .status = 2,
     .err = k_option_missing},
    {.name = "decrypt_missing_key_file",
     .arguments = {"decrypt", "p", "--output", "o", "--key-file", "missing"},
     .status = 5,
     .err = k_no_key_file},
    {.name = "verify_export_no_key_file", .arguments = {"verify-export", "p"}, .status = 2, .err = k_option_missing},
    {.name = "decrypt_export_key_file_before_output",
     .arguments = {"decrypt-export", "p", "--key-file", "missing"},
     .status = 5,
     .err = k_no_key_file},
    {.name = "encrypt_output_before_key_file",
     .arguments = {"encrypt", "in", "--key-file", "missing"},
     .status = 2,
     .err = k_option_missing},
    {.name = "encrypt_missing_key_file",
     .arguments = {"encrypt", "--output", "o", "in", "--key-file", "missing", "--overwrite"},
     .status = 5,
     .err = k_no_key_file},
    {.name = "assemble_no_manifest",
     .arguments = {"assemble-capture", "--chunks", "c", "--output", "o"},
     .status = 2,
     .err = k_option_missing},
    {.name = "assemble_no_chunks",
     .arguments = {"assemble-capture", "--manifest", "m", "--output", "o"},
     .status = 2,
     .err = k_option_missing},
    {.name = "assemble_no_output",
     .arguments = {"assemble-capture", "--manifest", "m", "--chunks", "c"},
     .status = 2,
     .err = k_option_missing},
    {.name = "first_offender_decides",
     .arguments = {"decrypt", "p", "--bogus", "--overwrite", "--overwrite"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "repeat_before_unknown",
     .arguments = {"decrypt", "p", "--overwrite", "--overwrite", "--bogus"},
     .status = 2,
     .err = k_repeated},
    {.name = "decrypt_two_positionals",
     .arguments = {"decrypt", "a", "b", "--key-file", "k", "--output", "o"},
     .status = 2,
     .err = k_positionals},
    {.name = "verify_export_legacy_foreign",
     .arguments = {"verify-export", "p", "--allow-legacy-v0"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "decrypt_export_overwrite_foreign",
     .arguments = {"decrypt-export", "p", "--overwrite"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "encrypt_no_input",
     .arguments = {"encrypt", "--key-file", "k", "--output", "o"},
     .status = 2,
     .err = k_positionals},
    {.name = "run_vectors_positional", .arguments = {"run-test-vectors", "x"}, .status = 2, .err = k_positionals},
    {.name = "run_vectors_export_twice",
     .arguments = {"run-test-vectors", "--export", "--export"},
     .status = 2,
     .err = k_repeated},
    {.name = "run_vectors_vectors_last",
     .arguments = {"run-test-vectors", "--vectors"},
     .status = 2,
     .err = k_missing_or_repeated},
    {.name = "assemble_positional", .arguments = {"assemble-capture", "x"}, .status = 2, .err = k_positionals},
    {.name = "assemble_chunks_then_flag",
     .arguments = {"assemble-capture", "--chunks", "--overwrite"},
     .status = 2,
     .err = k_missing_or_repeated},
    {.name = "report_key_file_foreign",
     .arguments = {"create-report", "--key-file", "k"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "report_missing_results",
     .arguments = {"create-report", "--results", "r", "--output", "o"},
     .status = 5,
     .err = "Could not read report results.\n"},
    {.name = "vectors_empty_value_is_the_path",
     .arguments = {"run-test-vectors", "--vectors", "", "--json"},
     .status = 6,
     .out = json_error("run-test-vectors", "vector_mismatch")},
    {.name = "report_results_twice",
     .arguments = {"create-report", "--results", "a", "--results", "b"},
     .status = 2,
     .err = k_missing_or_repeated},
    // The application object claims "-qmljsdebugger" forms for itself; the
    // grammar must still see each of them as typed.
    {.name = "qmljsdebugger_second_positional",
     .arguments = {"inspect", "p", "-qmljsdebugger", "--json"},
     .status = 2,
     .out = json_error("inspect")},
    {.name = "qmljsdebugger_equals_positional",
     .arguments = {"inspect", "-qmljsdebugger=x"},
     .status = 5,
     .err = k_no_package},
    {.name = "qmljsdebugger_double_dash_unknown",
     .arguments = {"inspect", "p", "--qmljsdebugger=x"},
     .status = 2,
     .err = k_unknown_option},
    {.name = "qmljsdebugger_command_word",
     .arguments = {"-qmljsdebugger=x", "--version"},
     .status = 2,
     .err = k_unknown},
    {.name = "qmljsdebugger_key_file_value",
     .arguments = {"verify-package", "p", "--key-file", "-qmljsdebugger=x"},
     .status = 5,
     .err = k_no_key_file},
    {.name = "qmljsdebugger_key_file_value_then_positional",
     .arguments = {"verify-package", "p", "--key-file", "-qmljsdebugger", "x"},
     .status = 2,
     .err = k_positionals},
    {.name = "qmljsdebugger_double_dash_key_file_value",
     .arguments = {"verify", "p", "--key-file", "--qmljsdebugger=x", "--json"},
     .status = 2,
     .out = json_error("verify")},
};

class CliGrammar : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliGrammar, PrintsExactlyAndExits) {
    // The guard is held across the whole run, so the file lookups in the status-5 and status-6
    // rows happen inside scratch directories set up for this row alone.
    jfv_test::TempDirGuard guard;
    jfv_test::run_case(GetParam());
}

// Row names become gtest test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, CliGrammar, ::testing::ValuesIn(k_rows),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; });

// The revision lines are what the generated header holds; the
// build_info_revision test checks the header against git.
TEST(CliVersion, TextHasEightLines) {
    namespace build = jf::verification::build;
    // Called with no extra arguments, so the text form is checked.
    const auto result = jfv_test::run_cli({"--version"});
    // This is an ASSERT, so a failed run stops here instead of also reporting a misleading
    // comparison of the text.
    ASSERT_EQ(result.status, 0);
    EXPECT_TRUE(result.err.isEmpty());
    // JFV_TOOL_VERSION is a string literal, so it joins the first literal at compile time. The
    // three revision values are appended at run time from the generated header, and the last four
    // lines are fixed for this target.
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
    // A commit id of 40 zero characters or a tree hash of 64 zero characters marks the revision as
    // unknown. These lengths match a full hex commit id and a SHA-256 digest.
    const bool tree_known = QByteArray(build::k_source_tree_sha256) != QByteArray(64, '0');
    // The printed commit must be either the raw value or the word "unknown", never the zeros.
    EXPECT_EQ(QByteArray(build::k_source_commit_text), commit_known ? build::k_source_commit : "unknown");
    EXPECT_EQ(QByteArray(build::k_source_tree_sha256_text), tree_known ? build::k_source_tree_sha256 : "unknown");
    // The dirty line depends on the tree hash, not on the commit: "no" when the hash is known and
    // "unknown" otherwise.
    EXPECT_EQ(QByteArray(build::k_source_tree_dirty_text), tree_known ? "no" : "unknown");
}

TEST(CliVersion, JsonMembers) {
    namespace build = jf::verification::build;
    // The order matters because only the first argument is taken as the command word.
    const auto result = jfv_test::run_cli({"--json", "--version"});
    // --json first: the command word is then "--json", an unknown command.
    EXPECT_EQ(result.status, 2);
    // Being an unknown command, this gives status 2, nothing on stderr, and the invalid_invocation
    // line on stdout, since --json still appears after the command word.
    EXPECT_EQ(result.out, json_error("--json"));

    // With --version first, the later --json switches the output to one JSON line.
    const auto ok = jfv_test::run_cli({"--version", "--json"});
    ASSERT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.err.isEmpty());
    // The keys appear in alphabetical order on a single compact line ending in a newline. Unlike
    // the text form, the JSON uses the raw commit and tree-hash values, not the _text variants. It
    // reports source_tree_dirty as the boolean false rather than a word.
    EXPECT_EQ(ok.out,
              QByteArray("{\"architecture\":\"x86_64\",\"build_target\":\"Linux-x86_64\",\"command\":\"--version\","
                         "\"format_versions\":[0,1],\"ok\":true,\"package_versions\":[1],\"schema_version\":1,"
                         "\"source_commit\":\"") +
                  build::k_source_commit + "\",\"source_tree_dirty\":false,\"source_tree_sha256\":\"" +
                  build::k_source_tree_sha256 + "\",\"tool_version\":\"" JFV_TOOL_VERSION "\"}\n");
}

} // namespace
