// Package writing, shared by encryption and capture assembly: the entries
// of a package in layout order, fixed ones from memory and chunks streamed
// from their files, written in one forward pass into an owner-only save file
// that is published by one rename.

#include "crc32.h"
#include "interruption.h"
#include "vault_internal.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

using jorvel::jfv::JfvArchiveChunkSink;
using jorvel::jfv::JfvArchiveEntryProducer;
using jorvel::jfv::JfvArchiveError;
using jorvel::jfv::JfvArchiveErrorCategory;
using jorvel::jfv::JfvArchiveWriteEntry;
using jorvel::jfv::JfvArchiveWriter;

constexpr qsizetype k_producer_block_bytes = 65536;

// Streams a file in 65536-byte blocks. The writer compares what arrives with
// the declared size and CRC-32, so the file's content is not checked here.
JfvArchiveEntryProducer file_producer(int directory, const QString& path, const QString& message) {
    return [directory, native = QFile::encodeName(path), message](const JfvArchiveChunkSink& sink,
                                                                  QString* error) -> bool {
        const auto failed = [&] {
            if (error != nullptr) {
                *error = message;
            }
            return false;
        };
        // Non-blocking: a FIFO swapped in for the file must not hang the write.
        const Descriptor file(
            ::openat(directory, native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.get() < 0) {
            return failed();
        }
        QByteArray block(k_producer_block_bytes, Qt::Uninitialized);
        for (;;) {
            // Refusing the block stops the writer; the caller names the signal.
            if (interrupt_signal() != 0) {
                return failed();
            }
            const std::int64_t read = read_fully(file.get(), block.data(), static_cast<std::size_t>(block.size()));
            if (read < 0) {
                return failed();
            }
            if (read == 0) {
                struct stat status {};
                const off_t position = ::lseek(file.get(), 0, SEEK_CUR);
                if (::fstat(file.get(), &status) != 0 || position < 0 || position != status.st_size) {
                    return failed();
                }
                return true;
            }
            if (!sink(QByteArray::fromRawData(block.constData(), static_cast<qsizetype>(read)), error)) {
                return false;
            }
        }
    };
}

// The package save file, its writeback started as it grows.
class PackageFile final : public QFile {
protected:
    qint64 writeData(const char* data, qint64 size) override {
        const qint64 written = QFile::writeData(data, size);
        if (written > 0) {
            writeback_.appended(static_cast<int>(handle()), static_cast<std::size_t>(written));
        }
        return written;
    }

private:
    Writeback writeback_;
};

} // namespace

JfvArchiveWriteEntry fixed_entry(const QString& name, const QByteArray& bytes) {
    JfvArchiveWriteEntry entry;
    entry.name_utf8 = name.toUtf8();
    entry.uncompressed_size = static_cast<std::uint64_t>(bytes.size());
    entry.crc32 = jorvel::jfv::crc32(bytes);
    // The whole copy in one call; an empty entry is handed over as one empty block.
    entry.producer = [bytes](const JfvArchiveChunkSink& sink, QString* error) { return sink(bytes, error); };
    return entry;
}

JfvArchiveWriteEntry file_entry(const QString& name, const ChunkSource& source, const QString& message) {
    JfvArchiveWriteEntry entry;
    entry.name_utf8 = name.toUtf8();
    entry.uncompressed_size = source.size;
    entry.crc32 = source.crc32;
    entry.producer = file_producer(source.directory, source.path, message);
    return entry;
}

QList<JfvArchiveWriteEntry> package_entries(const QByteArray& manifest, const QByteArray& metadata_ciphertext,
                                            const QByteArray& metadata_tag, const QByteArray& wrapped_key_ciphertext,
                                            const QByteArray& wrapped_key_tag, const std::vector<ChunkSource>& chunks,
                                            const QByteArray& manifest_tag, const QString& chunk_message) {
    QList<JfvArchiveWriteEntry> entries;
    entries.reserve(static_cast<qsizetype>(chunks.size() + format::k_fixed_entry_count));
    entries.append(fixed_entry(text_of(format::k_manifest_entry), manifest));
    entries.append(fixed_entry(text_of(format::k_metadata_ciphertext_entry), metadata_ciphertext));
    entries.append(fixed_entry(text_of(format::k_metadata_tag_entry), metadata_tag));
    entries.append(fixed_entry(text_of(format::k_wrapped_key_ciphertext_entry), wrapped_key_ciphertext));
    entries.append(fixed_entry(text_of(format::k_wrapped_key_tag_entry), wrapped_key_tag));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        entries.append(file_entry(chunk_entry_name(i), chunks[i], chunk_message));
    }
    entries.append(fixed_entry(text_of(format::k_manifest_tag_entry), manifest_tag));
    return entries;
}

QString write_package(const OutputLocation& output, bool overwrite, const QList<JfvArchiveWriteEntry>& entries,
                      ContainerErrors errors) {
    // Staging can take minutes: whatever appeared at the target meanwhile is
    // judged again before anything is created beside it, in the directory
    // the package is then created and published in.
    validate_output_target(output, overwrite, QStringLiteral("Could not create package output."));
    Publication package(
        output,
        {
            .prefix = ".jorvelfile-package-",
            // Without overwrite a file that appeared after the last check is
            // never replaced: the user refused exactly that.
            .replace = overwrite,
            // A file the caller may not write is not replaced behind its back.
            .writable_target_only = true,
            .create = {ErrorCategory::IoFailed, QStringLiteral("Could not create package output.")},
            .restrict = {ErrorCategory::IoFailed, QStringLiteral("Could not restrict package output permissions.")},
            .sync = {ErrorCategory::CleanupFailed, QStringLiteral("Could not commit package output.")},
            .publish = {ErrorCategory::CleanupFailed, QStringLiteral("Could not commit package output.")},
        });
    try {
        package.run([&](const OutputDescriptor& staged) {
            PackageFile device;
            if (!device.open(staged.descriptor, QIODevice::WriteOnly | QIODevice::Unbuffered,
                             QFileDevice::DontCloseHandle)) {
                fail(ErrorCategory::IoFailed, QStringLiteral("Could not create package output."));
            }
            JfvArchiveWriter::write(device, entries, limits());
        });
    } catch (const JfvArchiveError& error) {
        // A write stopped for a signal surfaces as a container error.
        fail_if_interrupted();
        if (errors == ContainerErrors::Unconverted) {
            throw;
        }
        fail(error.category() == JfvArchiveErrorCategory::Structural ? ErrorCategory::PackageStructureInvalid
                                                                     : ErrorCategory::IoFailed,
             QString::fromUtf8(error.what()));
    }
    return sha256_published(package.staged());
}

} // namespace jf::verification
