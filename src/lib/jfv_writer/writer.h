#pragma once

// The .jfv container writer, and the types it shares with the reader
// (verification/tools/jfv_archive.h): entries, limits, callbacks and the one
// exception type of the container.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <stdexcept>

class QIODevice;

namespace jorvel::jfv {

enum class JfvArchiveErrorCategory : std::uint32_t {
    // Malformed, noncanonical or over a limit; a producer that breaks its
    // declaration; input that ends early.
    Structural = 0,
    // The device is unusable, a position, seek or write fails, or a producer
    // or consumer reports failure.
    Io = 1,
    // For callers only; the container never raises it.
    Cleanup = 2,
};

class JfvArchiveError : public std::runtime_error {
public:
    JfvArchiveError(JfvArchiveErrorCategory category, const QString& message);
    JfvArchiveError(const JfvArchiveError&) = default;
    JfvArchiveError(JfvArchiveError&&) = default;
    JfvArchiveError& operator=(const JfvArchiveError&) = default;
    JfvArchiveError& operator=(JfvArchiveError&&) = default;
    ~JfvArchiveError() override;

    JfvArchiveErrorCategory category() const noexcept { return category_; }

private:
    JfvArchiveErrorCategory category_;
};

// One entry as stored: entries are never compressed, so the size is both the
// stored and the uncompressed size.
struct JfvArchiveEntry {
    QByteArray name_utf8;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;

    friend bool operator==(const JfvArchiveEntry&, const JfvArchiveEntry&) = default;
};

// Takes one chunk of entry data. Returns false, writing nothing of the chunk
// and leaving the error text alone, when the chunk would go past the declared
// size. A device write failure throws JfvArchiveError (Io) out of the sink.
using JfvArchiveChunkSink = std::function<bool(const QByteArray& chunk, QString* error)>;

// Pushes one entry's data, in order and in chunks of any size, into the sink.
// Returns false, optionally after setting the error text, on failure.
using JfvArchiveEntryProducer = std::function<bool(const JfvArchiveChunkSink& sink, QString* error)>;

// Name, size and CRC-32 are declared before any byte of the entry is written;
// the writer checks afterwards that the producer delivered exactly that.
struct JfvArchiveWriteEntry : JfvArchiveEntry {
    JfvArchiveEntryProducer producer;
};

// Set by the caller; every member must be non-zero.
struct JfvArchiveLimits {
    std::uint64_t maximum_entries = 0;
    std::uint64_t maximum_name_bytes = 0;
    std::uint64_t maximum_entry_bytes = 0;
    std::uint64_t maximum_aggregate_bytes = 0;
};

class JfvArchiveWriter {
public:
    // Writes one canonical archive of `entries`, in their order, to `output`
    // in one forward pass. The device must be open for writing with nothing
    // written yet; it may be sequential. It is neither flushed nor closed, and
    // on failure the bytes already written stay for the caller to discard.
    static void write(QIODevice& output, const QList<JfvArchiveWriteEntry>& entries, const JfvArchiveLimits& limits);
};

} // namespace jorvel::jfv
