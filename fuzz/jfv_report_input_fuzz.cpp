// Feeds arbitrary bytes to the report results-input checks. Every input must
// either be accepted or fail with ReportInvalid. An accepted input then goes
// through report creation with a fixed context, which may refuse it only for
// prohibited content; a created report must validate again and its JSON must
// read back as its model. Anything else, a crash, a hang or a leak is a finding.
#include "verification_error_categories.h"
#include "verification_report.h"
#include "verification_report_internal.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

using jf::verification::ErrorCategory;
using jf::verification::VerificationError;
namespace report = jf::verification::report_internal;

namespace {

[[noreturn]] void finding(const char* what, const char* detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail);
    std::abort();
}

jf::verification::VerificationReportContext fixed_context() {
    jf::verification::VerificationReportContext context;
    context.operating_system = QStringLiteral("linux");
    context.architecture = QStringLiteral("x86_64");
    context.timestamp_epoch_seconds = 0;
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        report::parse_results_input(input);
    } catch (const VerificationError& error) {
        if (error.category() != ErrorCategory::ReportInvalid) {
            finding("input check raised another category", error.what());
        }
        return 0;
    } catch (const std::exception& error) {
        finding("escaped", error.what());
    }

    static const jf::verification::VerificationReportContext context = fixed_context();
    try {
        const auto artifacts = jf::verification::create_verification_report(input, context);
        jf::verification::validate_verification_report(artifacts.model);
        if (QJsonDocument::fromJson(artifacts.json).object() != artifacts.model || artifacts.text.isEmpty() ||
            !artifacts.html.endsWith("</html>\n")) {
            finding("created report", "serialisations disagree with the model");
        }
    } catch (const VerificationError& error) {
        if (error.category() != ErrorCategory::ReportInvalid ||
            std::strncmp(error.what(), "Prohibited report ", 18) != 0) {
            finding("accepted input refused by creation", error.what());
        }
    } catch (const std::exception& error) {
        finding("escaped", error.what());
    }
    return 0;
}
