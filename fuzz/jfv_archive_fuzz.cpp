// Feeds arbitrary bytes to the container reader. Besides crashes, hangs and
// leaks it reports two broken promises: a failure that is not a structural
// error, and an accepted archive that the writer does not reproduce byte for
// byte (the encoding of a list of entries is unique).
#include "jfv_archive.h"
#include "writer.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

namespace {

using jorvel::jfv::JfvArchiveEntry;
using jorvel::jfv::JfvArchiveError;
using jorvel::jfv::JfvArchiveErrorCategory;
using jorvel::jfv::JfvArchiveWriteEntry;

// The limits the package engine reads with.
constexpr jorvel::jfv::JfvArchiveLimits k_limits = {65535, 1024, 134217744, std::uint64_t{1} << 52};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&input);
    buffer.open(QIODevice::ReadOnly);

    QList<QByteArray> contents;
    QByteArray current;
    jorvel::verification::JfvArchiveReadResult result;
    try {
        result = jorvel::verification::JfvArchiveReader::read(
            buffer, {k_limits, {}}, [&](const JfvArchiveEntry& entry, const QByteArray& chunk, QString*) {
                if (contents.isEmpty() || current != entry.name_utf8) {
                    current = entry.name_utf8;
                    contents.append(QByteArray());
                }
                contents.last().append(chunk);
                return true;
            });
    } catch (const JfvArchiveError& error) {
        if (error.category() != JfvArchiveErrorCategory::Structural) {
            std::abort();
        }
        return 0;
    }

    QList<JfvArchiveWriteEntry> entries;
    qsizetype next = 0;
    for (const JfvArchiveEntry& entry : result.entries) {
        JfvArchiveWriteEntry write_entry;
        static_cast<JfvArchiveEntry&>(write_entry) = entry;
        const QByteArray bytes = entry.uncompressed_size == 0 ? QByteArray() : contents.value(next++);
        write_entry.producer = [bytes](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
            return sink(bytes, error);
        };
        entries.append(write_entry);
    }
    QByteArray rewritten;
    QBuffer output(&rewritten);
    output.open(QIODevice::WriteOnly);
    jorvel::jfv::JfvArchiveWriter::write(output, entries, k_limits);
    if (rewritten != input) {
        std::abort();
    }
    return 0;
}
