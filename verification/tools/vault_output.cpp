// Plaintext and package outputs: the output-target rules, plaintext writes
// and the engine's file digest.

#include "secret_cleanup.h"
#include "vault_internal.h"

#include <QFile>

#include <sys/stat.h>

namespace jf::verification {

void write_plaintext_or_fail(const PlaintextOutput* output, const char* data, std::size_t size) {
    if (output == nullptr) {
        return;
    }
    if (!secret_cleanup_test::plaintext_write_allowed(size)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not write plaintext output."));
    }
    if (!write_all(output->descriptor, data, size)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not write plaintext output."));
    }
}

void validate_output_target(const QString& path, bool overwrite) {
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (native.isEmpty() || ::lstat(native.constData(), &status) != 0) {
        return;
    }
    if (S_ISLNK(status.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Output paths may not be symlinks."));
    }
    if (!S_ISREG(status.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Output path must name a regular file."));
    }
    if (!overwrite) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Output exists. Use --overwrite to replace it."));
    }
}

QString sha256_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open file for SHA-256."));
    }
    Sha256 digest;
    if (!digest.update_from(file)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read file for SHA-256."));
    }
    return digest.finish_hex();
}

} // namespace jf::verification
