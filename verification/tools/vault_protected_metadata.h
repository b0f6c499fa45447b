#pragma once

// Private to the engine: the protected metadata, the JSON object inside the
// metadata envelope, as a typed record, read by the verifiers and written by
// encryption.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace jf::verification {

// One field for each member a reader looks at or encryption writes; every
// other member of the open member set is dropped when the record is read.
// The record holds decrypted text, so it is wiped when it goes and is never
// copied.
struct ProtectedMetadata {
    // A member as the checks see it: absent, a string, a number, or any other
    // JSON value (which only counts as present).
    struct Member {
        enum class Kind { Missing, String, Number, Other };
        Kind kind = Kind::Missing;
        // A string's text; empty for every other kind, as a text read of it is.
        QString text;
        double number = 0;

        bool present() const { return kind != Kind::Missing; }
        // The member as a manifest integer (integral, 0 .. 2^53-1); anything
        // else, absence included, fails with "Manifest integer is invalid.".
        std::int64_t integer() const;
        // Equal to the string `expected` as a JSON value: another JSON type
        // never is.
        bool equals(const QString& expected) const { return kind == Kind::String && text == expected; }
        void set(const QString& value);
        void set(std::uint64_t value);
        // Of the same kind and value.
        bool operator==(const Member&) const = default;
    };

    ProtectedMetadata() = default;
    ProtectedMetadata(const ProtectedMetadata&) = delete;
    ProtectedMetadata& operator=(const ProtectedMetadata&) = delete;
    ProtectedMetadata(ProtectedMetadata&&) = default;
    ProtectedMetadata& operator=(ProtectedMetadata&&) = default;
    ~ProtectedMetadata();
    // Every member equal: how the strict reader's record is held to Qt's.
    bool operator==(const ProtectedMetadata&) const = default;

    Member chunk_nonce_scheme;
    Member format_id;
    Member format_version;
    Member legacy_file_base_nonce;
    Member manifest_auth_algorithm;
    Member manifest_auth_tag;
    Member metadata_schema_version;
    Member name;
    Member object_uuid;
    Member plaintext_sha256;
};

// The record of protected metadata in the form encryption writes it, read
// without a general-purpose container: no text of it is copied but into the
// record. Empty for any other form, which only Qt's reader may then read
// (protected_metadata_of): for every document read here, that gives the same
// record.
std::optional<ProtectedMetadata> read_protected_metadata(QByteArrayView bytes);

// The record of a parsed protected metadata object.
ProtectedMetadata protected_metadata_of(const QJsonObject& object);

// The compact JSON text of the record's present members, in name order, as
// encryption writes it; the caller wipes it.
QByteArray protected_metadata_text(const ProtectedMetadata& metadata);

} // namespace jf::verification
