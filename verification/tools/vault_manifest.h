#pragma once

// Private to the engine: the manifest "jfv.json" as a typed record, its one
// canonical text, and the package facts drawn from it.

#include "vault_verification.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace jf::verification {

// One field for each of the 27 slots of the canonical template, grouped as
// the manifest groups them. A record read from JSON only ever comes out of
// canonical_manifest, which has by then tested every member set and read
// every integer as a manifest integer (0 .. 2^53-1) and every string slot as
// text. So a reader has nothing left to parse, and no check of a record fails
// with "Manifest integer is invalid."; what remains at each check is its
// judgement of the value.
struct Manifest {
    struct FileKeyWrap {
        QString algorithm;
        QString key_source;
        QString nonce;
        std::uint64_t recipient_key_version = 0;
        std::uint64_t version = 0;
    };
    struct Metadata {
        std::uint64_t aad_algorithm = 0;
        std::uint64_t generation = 0;
        QString key_source;
        std::uint64_t key_version = 0;
        QString nonce;
        QString object_kind;
        QString parent_object_uuid;
        std::uint64_t recipient_key_version = 0;
        std::uint64_t schema_version = 0;
        QString vault_uuid;
        std::uint64_t wrap_algorithm = 0;
        QString wrapped_key;
    };

    std::uint64_t chunk_count = 0;
    std::uint64_t chunk_plaintext_size = 0;
    QString content_encryption_algorithm;
    FileKeyWrap file_key_wrap;
    QString format_id;
    std::uint64_t format_version = 0;
    Metadata metadata;
    QString object_uuid;
    QString package_id;
    std::uint64_t package_version = 0;
    std::uint64_t total_ciphertext_size = 0;
    std::uint64_t total_plaintext_size = 0;
};

// A manifest object validated into its record, with its canonical text.
struct CanonicalManifest {
    Manifest manifest;
    QByteArray text;
};

// Tests the three member sets and reads the 27 slots in template order, then
// rebuilds the one canonical text. PackageStructureInvalid "jfv.json has
// unknown or missing fields.", "jfv.json nested fields are invalid." or, for
// the first slot in order that is not a manifest integer, "Manifest integer is
// invalid.". A string slot of another JSON type reads as "", so its text never
// equals stored bytes.
CanonicalManifest canonical_manifest(const QJsonObject& manifest);

// The canonical text of a record, as the writers emit it. An integer above
// 2^53-1 fails with "Manifest integer is invalid.", so a written manifest
// obeys the rule every reader applies.
QByteArray canonical_text(const Manifest& manifest);

// The result record of a manifest (digests empty, authentication by version).
PackageInfo info(const Manifest& manifest);

} // namespace jf::verification
