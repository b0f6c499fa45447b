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
    output->writeback.appended(output->descriptor, size);
}

void validate_output_target(const OutputLocation& location, bool overwrite, const QString& create_message) {
    // A name the file system cannot hold is refused now rather than after
    // the whole package has been decrypted.
    if (location.name_too_long()) {
        fail(ErrorCategory::IoFailed, create_message);
    }
    struct stat status {};
    if (location.names_file()) {
        if (!location.status(status)) {
            return;
        }
    } else if (location.path().isEmpty() || ::lstat(location.path().constData(), &status) != 0) {
        // Names no file: an existing directory ("out/", "x/..") is refused
        // below, anything else fails when the output is created.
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

void validate_output_target(const QString& path, bool overwrite, const QString& create_message) {
    validate_output_target(OutputLocation(path), overwrite, create_message);
}

namespace {

// The one digest loop of both readers (Sha256::update_from): reads to the end
// whatever size the file reports.
QString digest_of(QFile& file) {
    Sha256 digest;
    if (!digest.update_from(file)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read file for SHA-256."));
    }
    return digest.finish_hex();
}

} // namespace

QString sha256_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open file for SHA-256."));
    }
    return digest_of(file);
}

QString sha256_published(const OutputLocation& location) {
    const Descriptor descriptor(location.open_for_reading());
    QFile file;
    if (descriptor.get() < 0 || !file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open file for SHA-256."));
    }
    return digest_of(file);
}

} // namespace jf::verification
