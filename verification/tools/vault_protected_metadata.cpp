// The protected metadata: its one list of members, read into its record and
// written from it.

#include "vault_protected_metadata.h"

#include "secret_cleanup.h"
#include "vault_internal.h"
#include "vault_json_cursor.h"

#include <QJsonValue>

#include <optional>
#include <string_view>
#include <vector>

namespace jf::verification {

namespace {

// The members in name order, each with its field: the one list from which a
// record is read and its text is written.
template <typename Record, typename Visit>
void for_each_member(Record& metadata, Visit&& visit) {
    visit(format::k_protected_chunk_nonce_scheme, metadata.chunk_nonce_scheme);
    visit(format::k_protected_format_id, metadata.format_id);
    visit(format::k_protected_format_version, metadata.format_version);
    visit(format::k_protected_legacy_file_base_nonce, metadata.legacy_file_base_nonce);
    visit(format::k_protected_manifest_auth_algorithm, metadata.manifest_auth_algorithm);
    visit(format::k_protected_manifest_auth_tag, metadata.manifest_auth_tag);
    visit(format::k_protected_metadata_schema_version, metadata.metadata_schema_version);
    visit(format::k_protected_name, metadata.name);
    visit(format::k_protected_object_uuid, metadata.object_uuid);
    visit(format::k_protected_plaintext_sha256, metadata.plaintext_sha256);
}

using Kind = ProtectedMetadata::Member::Kind;
using Member = ProtectedMetadata::Member;

// The member `name` of the record, or null for one the record does not have.
Member* member_named(ProtectedMetadata& metadata, QByteArrayView name) {
    Member* member = nullptr;
    for_each_member(metadata, [&](std::string_view known, Member& field) {
        if (known == as_string_view(name)) {
            member = &field;
        }
    });
    return member;
}

// A member's value: a string, or a non-negative integer in its plain form up
// to 2^53-1. The text of a member the record has is decoded straight into the
// record's storage, which is wiped when the record goes; `member` is null for
// one it does not have, whose value is only read past.
bool read_value(JsonCursor& cursor, Member* member) {
    if (cursor.next() == '"') {
        if (member != nullptr) {
            member->kind = Kind::String;
        }
        return cursor.string(member != nullptr ? &member->text : nullptr);
    }
    double number = 0;
    if (!cursor.plain_integer(number)) {
        return false;
    }
    if (member != nullptr) {
        member->kind = Kind::Number;
        member->number = number;
    }
    return true;
}

} // namespace

std::int64_t ProtectedMetadata::Member::integer() const {
    return manifest_integer(kind == Kind::Number ? std::optional(number) : std::nullopt);
}

void ProtectedMetadata::Member::set(const QString& value) {
    kind = Kind::String;
    text = value;
}

void ProtectedMetadata::Member::set(std::uint64_t value) {
    kind = Kind::Number;
    number = static_cast<double>(value);
}

ProtectedMetadata::~ProtectedMetadata() {
    for_each_member(*this, [](std::string_view, Member& member) {
        // Text shared with another owner (the caller's, when writing) is
        // that owner's to wipe; detaching here would only make one more copy.
        if (!member.text.isEmpty() && member.text.isDetached()) {
            secure_cleanse_memory(member.text.data(), static_cast<std::size_t>(member.text.size()) * sizeof(QChar));
        }
    });
}

ProtectedMetadata protected_metadata_of(const QJsonObject& object) {
    ProtectedMetadata metadata;
    for_each_member(metadata, [&object](std::string_view name, ProtectedMetadata::Member& member) {
        const QJsonValue value = object.value(latin1(name));
        if (value.isUndefined()) {
            member.kind = Kind::Missing;
        } else if (value.isString()) {
            member.kind = Kind::String;
            member.text = value.toString();
        } else if (value.isDouble()) {
            member.kind = Kind::Number;
            member.number = value.toDouble();
        } else {
            member.kind = Kind::Other;
        }
    });
    return metadata;
}

// Read only where Qt's reader would read the same record from the same bytes:
// one object, members in ascending name order, each value a string as Qt's
// writer spells it or a plain integer. White space, a byte order mark or
// anything after the object leaves the document to Qt, as any other form does.
std::optional<ProtectedMetadata> read_protected_metadata(QByteArrayView bytes) {
    ProtectedMetadata metadata;
    JsonCursor cursor(bytes);
    if (!cursor.object([&](QByteArrayView name) { return read_value(cursor, member_named(metadata, name)); }) ||
        !cursor.at_end() || cursor.spaced()) {
        return std::nullopt;
    }
    return metadata;
}

QByteArray protected_metadata_text(const ProtectedMetadata& metadata) {
    // Each value first, so the text is sized once and no part of it is left
    // in a buffer it outgrew.
    struct Piece {
        std::string_view name;
        QByteArray value;
    };
    std::vector<Piece> pieces;
    qsizetype size = 2;
    for_each_member(metadata, [&](std::string_view name, const ProtectedMetadata::Member& member) {
        if (!member.present()) {
            return;
        }
        Piece piece{name, member.kind == Kind::String ? quote_json(member.text).toUtf8()
                                                      : QByteArray::number(static_cast<qulonglong>(member.integer()))};
        size += static_cast<qsizetype>(name.size()) + 4 + piece.value.size();
        pieces.push_back(std::move(piece));
    });
    QByteArray text;
    text.reserve(size);
    text.append('{');
    for (Piece& piece : pieces) {
        if (text.size() > 1) {
            text.append(',');
        }
        text.append('"').append(piece.name.data(), static_cast<qsizetype>(piece.name.size())).append("\":");
        text.append(piece.value);
        secure_cleanse(piece.value);
    }
    text.append('}');
    return text;
}

} // namespace jf::verification
