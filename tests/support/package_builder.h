/*
 * Builds archive bytes for vault package tests, starting from a layout that passes and changing
 * one entry at a time to make each malformed case. PackageBuilder holds an ordered list of name
 * and byte pairs. valid() fills it in package order, the edit methods find entries by name, and
 * bytes() or write() serialises the list through JfvArchiveWriter. The free helpers give the
 * sample manifest, JSON in compact form, chunk entry names and the writer's limits.
 */
#pragma once

// Builds vault package layouts with the container writer: a valid base,
// changed entry by entry into the malformed cases. The contents are
// placeholders, not cryptography (vault_package_builder.h makes real
// packages), so these reach the container, layout and manifest checks only.

#include "crc32.h"
#include "writer.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <utility>

namespace engine_test {

// A complete format 1 manifest, hand-written in canonical form. One chunk of
// an empty plaintext: 16 bytes of tag.
inline const QByteArray k_manifest_text =
    "{\"chunk_count\":1,\"chunk_plaintext_size\":33554432,\"content_encryption_algorithm\":\"AES-256-GCM\","
    "\"file_key_wrap\":{\"algorithm\":\"direct-content-key\",\"key_source\":\"direct-content-key\",\"nonce\":\"\","
    "\"recipient_key_version\":0,\"version\":0},\"format_id\":\"jorvelfile-vault\",\"format_version\":1,"
    "\"metadata\":{\"aad_algorithm\":2,\"generation\":1,\"key_source\":\"direct-content-key\",\"key_version\":1,"
    "\"nonce\":\"AAAAAAAAAAAAAAAA\",\"object_kind\":\"file\",\"parent_object_uuid\":\"\","
    "\"recipient_key_version\":0,\"schema_version\":1,\"vault_uuid\":\"11111111-2222-4333-8444-555555555555\","
    "\"wrap_algorithm\":0,\"wrapped_key\":\"\"},\"object_uuid\":\"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\","
    "\"package_id\":\"jorvelfile-verification-package\",\"package_version\":1,\"total_ciphertext_size\":16,"
    "\"total_plaintext_size\":0}";

// Parsed from the canonical text so a test can change single fields and pass the result back
// through compact_json.
inline QJsonObject sample_manifest() { return QJsonDocument::fromJson(k_manifest_text).object(); }

inline QByteArray compact_json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The index is zero-padded to 16 decimal digits, so chunk 3 becomes "chunks/0000000000000003.bin".
inline QString chunk_name(int index) { return QStringLiteral("chunks/%1.bin").arg(index, 16, 10, QLatin1Char('0')); }

// The same limits for every package written here, including the malformed ones.
inline jorvel::jfv::JfvArchiveLimits writer_limits() { return {65535, 1024, 134217744ULL, 4503599627370496ULL}; }

struct PackageBuilder {
    // Kept in insertion order, which is the order bytes() writes them into the archive.
    QList<std::pair<QString, QByteArray>> entries;

    // The valid layout around `manifest`, with `chunks` chunk entries of the
    // given sizes.
    static PackageBuilder valid(const QByteArray& manifest = k_manifest_text, QList<int> chunk_sizes = {16},
                                int manifest_tag_size = 32) {
        PackageBuilder builder;
        builder.add(QStringLiteral("jfv.json"), manifest);
        builder.add(QStringLiteral("metadata/ciphertext.bin"), QByteArray(40, 'm'));
        builder.add(QStringLiteral("metadata/tag.bin"), QByteArray(16, 't'));
        builder.add(QStringLiteral("wrapped-file-key/ciphertext.bin"), QByteArray());
        builder.add(QStringLiteral("wrapped-file-key/tag.bin"), QByteArray());
        for (int i = 0; i < chunk_sizes.size(); ++i) {
            QByteArray chunk(chunk_sizes.at(i), '\0');
            for (int j = 0; j < chunk.size(); ++j) {
                // Each chunk gets its own byte pattern: chunk 1, byte 2 is 31 + 14 = 45. With the
                // default of one 16-byte chunk, this matches total_ciphertext_size 16 in
                // k_manifest_text.
                chunk[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
            }
            builder.add(chunk_name(i), chunk);
        }
        // Added last, after every chunk. manifest_tag_size lets a test write a tag of the wrong
        // length.
        builder.add(QStringLiteral("manifest/tag.bin"), QByteArray(manifest_tag_size, 'h'));
        return builder;
    }

    PackageBuilder& add(const QString& name, const QByteArray& bytes) {
        entries.append({name, bytes});
        return *this;
    }
    // Returns the first entry with this name. A missing name records a nonfatal test failure and
    // returns -1.
    qsizetype index_of(const QString& name) const {
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (entries.at(i).first == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no entry " << name.toStdString();
        return -1;
    }
    PackageBuilder& set(const QString& name, const QByteArray& bytes) {
        entries[index_of(name)].second = bytes;
        return *this;
    }
    PackageBuilder& rename(const QString& name, const QString& to) {
        entries[index_of(name)].first = to;
        return *this;
    }
    PackageBuilder& remove(const QString& name) {
        entries.removeAt(index_of(name));
        return *this;
    }
    // `to` is the list position the entry ends up at, counted after it has been taken out of its
    // old place.
    PackageBuilder& move(const QString& name, qsizetype to) {
        entries.move(index_of(name), to);
        return *this;
    }

    QByteArray bytes() const {
        QList<jorvel::jfv::JfvArchiveWriteEntry> list;
        for (const auto& [name, data] : entries) {
            jorvel::jfv::JfvArchiveWriteEntry entry;
            entry.name_utf8 = name.toUtf8();
            entry.uncompressed_size = static_cast<std::uint64_t>(data.size());
            entry.crc32 = jorvel::jfv::crc32(data);
            // The size and CRC are worked out in advance from the same bytes. The producer then
            // hands the whole copy to the sink in one call and passes on the sink's result.
            entry.producer = [data](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
                return sink(data, error);
            };
            list.append(entry);
        }
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        jorvel::jfv::JfvArchiveWriter::write(buffer, list, writer_limits());
        return out;
    }

    void write(const QString& path) const {
        QFile file(path);
        // ASSERT_* leaves only this helper on failure, so the calling test keeps running unless it
        // checks for a fatal failure.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray data = bytes();
        ASSERT_EQ(file.write(data), data.size());
    }
};

} // namespace engine_test
