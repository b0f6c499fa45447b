#pragma once

// The .jfv container reader: validates a whole archive before any entry data
// reaches the caller, then streams the data to a consumer.

#include "writer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

class QIODevice;

namespace jorvel::verification {

// Receives one chunk of an entry's data: every chunk holds 65536 bytes except
// the entry's last, which holds the rest; an empty entry gives no call.
// Returns false, optionally after setting the error text, to stop the read.
using JfvArchiveChunkConsumer =
    std::function<bool(const jorvel::jfv::JfvArchiveEntry& entry, const QByteArray& chunk, QString* error)>;

struct JfvArchiveReadOptions {
    jorvel::jfv::JfvArchiveLimits limits;
    // When not empty, the archive's names must be exactly these, in order.
    QList<QByteArray> expected_entry_names;
};

struct JfvArchiveReadResult {
    QList<jorvel::jfv::JfvArchiveEntry> entries;
    std::uint64_t aggregate_uncompressed_bytes = 0;
};

class JfvArchiveReader {
public:
    // Validates the archive on `input` (open for reading, seekable) from
    // offset 0 to its last byte, then, when `consumer` is set, reads every
    // entry's data a second time and hands it over. The device content must
    // not change between the two passes. Throws jorvel::jfv::JfvArchiveError.
    static JfvArchiveReadResult read(QIODevice& input, const JfvArchiveReadOptions& options,
                                     const JfvArchiveChunkConsumer& consumer = {});
};

} // namespace jorvel::verification
