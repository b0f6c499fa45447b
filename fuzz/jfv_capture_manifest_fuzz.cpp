// Feeds arbitrary bytes, in memory, to the capture manifest's checks; a
// manifest that passes every one is then assembled beside a chunks directory
// that holds one 16-byte chunk, and written. Every input must be refused or
// assembled with VerificationError the only failure. Also a finding: a
// result that claims authentication or a plaintext digest, an assembled
// package whose digest is not the one reported, and a file left beside the
// output after a failure.
#include "fuzz_scratch.h"
#include "vault_internal.h"
#include "verification_error_categories.h"

#include <QCryptographicHash>
#include <QDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

using jf::verification::OutputLocation;
using jf::verification::VerificationError;

namespace {

struct Fixed {
    QString chunks;
    QString output;
};

const Fixed& fixed() {
    static const Fixed paths = [] {
        const QByteArray chunks = jfv_fuzz::scratch_path("chunks");
        const QByteArray output = jfv_fuzz::scratch_path("output");
        if (::mkdir(chunks.constData(), 0700) != 0 || ::mkdir(output.constData(), 0700) != 0) {
            std::perror("mkdir");
            std::abort();
        }
        jfv_fuzz::write_private_file(chunks + "/0000000000000000.bin", "0123456789abcdef", 16);
        return Fixed{QFile::decodeName(chunks), QFile::decodeName(output + "/package.jfv")};
    }();
    return paths;
}

void abort_with(const char* finding) {
    std::fprintf(stderr, "%s\n", finding);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixed& paths = fixed();
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const jf::verification::ParsedCapture capture = jf::verification::parse_capture_manifest(bytes);
        const OutputLocation output(paths.output);
        const jf::verification::PackageInfo info =
            jf::verification::assemble_parsed_capture(capture, paths.chunks, output, false);
        if (info.structural_manifest_authenticated || !info.plaintext_sha256.isEmpty() || info.format_version != 1) {
            abort_with("assembled result claims more than structure");
        }
        QFile package(paths.output);
        if (!package.open(QIODevice::ReadOnly) ||
            QString::fromLatin1(QCryptographicHash::hash(package.readAll(), QCryptographicHash::Sha256).toHex()) !=
                info.package_sha256) {
            abort_with("assembled package does not match its reported digest");
        }
        package.close();
        package.remove();
    } catch (const VerificationError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "escaped: %s\n", error.what());
        std::abort();
    }
    const QDir output = QFileInfo(paths.output).dir();
    if (!output.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
        abort_with("left beside the output");
    }
    return 0;
}
