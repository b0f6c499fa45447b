// Feeds arbitrary bytes to verify_package as a package file, with the fixed
// direct content key of the independent fixtures. Every input must either
// verify or raise VerificationError. Also a finding: a verified result that
// is not format 1 (no legacy opt-in is given) or whose package digest is not
// the input's, and a verification workspace left in TMPDIR afterwards.
#include "fuzz_scratch.h"
#include "vault_internal.h"
#include "vault_verification.h"
#include "verification_error_categories.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

using jf::verification::KeyFile;
using jf::verification::VaultVerification;
using jf::verification::VerificationError;

namespace {

const KeyFile& fixed_key() {
    static const KeyFile key = [] {
        QFile source(QStringLiteral(JFV_FUZZ_KEY_FILE));
        if (!source.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", JFV_FUZZ_KEY_FILE);
            std::abort();
        }
        // The key file's checks on its bytes: the checkout does not keep the
        // owner-only mode the loader insists on for a file.
        return jf::verification::load_key_bytes(source.readAll(), false);
    }();
    return key;
}

void require_clean_tmpdir() {
    const QStringList left =
        QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QString mine = QFileInfo(QFile::decodeName(jfv_fuzz::scratch_dir())).fileName();
    for (const QString& entry : left) {
        if (entry != mine) {
            std::fprintf(stderr, "left in TMPDIR: %s\n", qPrintable(entry));
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fixed_key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QByteArray path = jfv_fuzz::scratch_path("package.jfv");
    jfv_fuzz::write_private_file(path, data, size);
    try {
        const jf::verification::PackageInfo info =
            VaultVerification::verify_package(QFile::decodeName(path), fixed_key(), false);
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                                                                   static_cast<qsizetype>(size)),
                                                           QCryptographicHash::Sha256)
                                      .toHex();
        if (info.format_version != 1 || !info.structural_manifest_authenticated ||
            info.package_sha256.toLatin1() != digest || info.plaintext_sha256.size() != 64) {
            std::abort();
        }
    } catch (const VerificationError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "escaped: %s\n", error.what());
        std::abort();
    }
    require_clean_tmpdir();
    return 0;
}
