#pragma once

// Shared by the report tests: the message of a ReportInvalid failure, results
// inputs built from JSON fragments, and the fixed context of the small report.

#include "test_files.h"
#include "verification_error_categories.h"
#include "verification_format_test_constants.h"
#include "verification_report.h"

#include <QByteArray>

#include <string>

namespace report_test {

// "" when the call succeeds; the message of a ReportInvalid failure; the
// category number as well for any other category, so a wrong one shows.
template <typename F>
std::string failure_of(F&& call) {
    try {
        call();
    } catch (const jf::verification::VerificationError& error) {
        if (error.category() != jf::verification::ErrorCategory::ReportInvalid) {
            return "category " + std::to_string(static_cast<unsigned>(error.category())) + ": " + error.what();
        }
        return error.what();
    }
    return "";
}

inline const std::string k_export_result = jf::verification::contract::k_export_verification_result_json;
inline const std::string k_digest(64, 'a');

// A results input holding the given results (JSON fragments) and further
// top-level members (a fragment starting with a comma).
inline QByteArray input_with(const std::string& results, const std::string& extra = "") {
    return QByteArray::fromStdString(R"({"schema_version":1,"results":[)" + results + "]" + extra + "}");
}

// A passing result with further members (a fragment starting with a comma).
inline std::string pass_result(const std::string& members = "") {
    return R"({"id":"t1","component":"cli","outcome":"pass")" + members + "}";
}

inline std::string interop_record(const std::string& format_version = "1", const std::string& vector_version = "1") {
    return R"(,"source_client":"desktop","destination_client":"web","source_version":"2.0.1",)"
           R"("destination_version":"1.4.0","source_build_id":"d-77","destination_build_id":"w-12",)"
           R"("format_version":)" +
           format_version + R"(,"vector_version":)" + vector_version +
           R"(,"vector_id":"v1-small","original_sha256":")" + k_digest + R"(","decrypted_sha256":")" + k_digest +
           R"(")";
}

// The context of the small report: every field set, the platform fixed.
inline jf::verification::VerificationReportContext fixed_context() {
    jf::verification::VerificationReportContext context;
    context.build_id = QStringLiteral("ci-42");
    context.commit_id = QStringLiteral("0123abc");
    context.source_tree_sha256 = QString(64, QLatin1Char('e'));
    context.source_tree_dirty = false;
    context.operating_system = QStringLiteral("linux");
    context.architecture = QStringLiteral("x86_64");
    context.runtime = QStringLiteral("qt-6.4");
    context.timestamp_epoch_seconds = 1700000000;
    return context;
}

inline QByteArray small_input() {
    return jfv_test::read_file(jfv_test::data_path(QStringLiteral("report/results-small.json")));
}

} // namespace report_test
