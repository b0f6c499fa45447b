// Plaintext and package outputs: the output-target rules, plaintext writes
// and the engine's file digest.

#include "secret_cleanup.h"
#include "vault_internal.h"

#include <QFile>

#include <sys/stat.h>

namespace jf::verification {

void write_plaintext_or_fail(const OutputDescriptor* output, const char* data, std::size_t size) {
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
    // A directory that cannot be opened, or a name the file system cannot
    // hold, can never take the output: refused now rather than after the
    // whole package has been read.
    if (!location.directory_open() || location.name_too_long()) {
        fail(ErrorCategory::IoFailed, create_message);
    }
    struct stat status {};
    if (!location.status(status)) {
        // Missing: the output is created there. A path that names no file
        // ("out/", "x/..") and exists is refused below.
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

QString sha256_published(const StagedOutput& published) {
    // Whatever stands at the name now is read only if it is the file that
    // was written: a link, FIFO or device planted after the commit lends no
    // digest and blocks nothing, and the read stops at the bytes written.
    const Descriptor descriptor(published.location().open_for_reading());
    struct stat opened {};
    const struct stat& staged = published.synced();
    QFile file;
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &opened) != 0 || opened.st_dev != staged.st_dev ||
        opened.st_ino != staged.st_ino ||
        !file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open file for SHA-256."));
    }
    Sha256 digest;
    if (!digest.update_from(file, static_cast<qint64>(staged.st_size))) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read file for SHA-256."));
    }
    return digest.finish_hex();
}

} // namespace jf::verification
