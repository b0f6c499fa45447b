// Feeds arbitrary bytes to assemble_capture as the capture manifest, beside a
// chunks directory that holds one 16-byte chunk, so a manifest that passes
// every rule is also assembled and written. Every input must either assemble
// or raise VerificationError. Also a finding: a result that claims
// authentication or a plaintext digest, an assembled package whose digest is
// not the one reported, and a file left beside the output after a failure.
#include "fuzz_scratch.h"
#include "vault_verification.h"
#include "verification_error_categories.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

using jf::verification::CaptureAssemblyRequest;
using jf::verification::VaultVerification;
using jf::verification::VerificationError;

namespace {

const CaptureAssemblyRequest& request() {
    static const CaptureAssemblyRequest fixed = [] {
        const QByteArray chunks = jfv_fuzz::scratch_path("chunks");
        const QByteArray output = jfv_fuzz::scratch_path("output");
        if (::mkdir(chunks.constData(), 0700) != 0 || ::mkdir(output.constData(), 0700) != 0) {
            std::perror("mkdir");
            std::abort();
        }
        jfv_fuzz::write_private_file(chunks + "/0000000000000000.bin", "0123456789abcdef", 16);
        CaptureAssemblyRequest r;
        r.manifest_path = QFile::decodeName(jfv_fuzz::scratch_path("capture.json"));
        r.chunks_directory = QFile::decodeName(chunks);
        r.output_path = QFile::decodeName(output + "/package.jfv");
        return r;
    }();
    return fixed;
}

void abort_with(const char* finding) {
    std::fprintf(stderr, "%s\n", finding);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const CaptureAssemblyRequest& r = request();
    jfv_fuzz::write_private_file(QFile::encodeName(r.manifest_path), data, size);
    try {
        const jf::verification::PackageInfo info = VaultVerification::assemble_capture(r);
        if (info.structural_manifest_authenticated || !info.plaintext_sha256.isEmpty() || info.format_version != 1) {
            abort_with("assembled result claims more than structure");
        }
        QFile package(r.output_path);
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
    const QDir output = QFileInfo(r.output_path).dir();
    if (!output.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
        abort_with("left beside the output");
    }
    return 0;
}
