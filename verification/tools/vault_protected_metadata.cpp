// The protected metadata: its one list of members, read into its record and
// written from it.

#include "vault_protected_metadata.h"

#include "secret_cleanup.h"
#include "vault_internal.h"

#include <QJsonValue>

#include <cmath>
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

// Reads the protected metadata in the form this system's encryption writes it,
// and only where Qt's reader would read the same record from the same bytes:
// one object with no white space, no byte order mark and nothing after it;
// members in strictly ascending name order (so no duplicate, of which Qt
// keeps the last), names of printable ASCII without escapes; each value a
// string or a non-negative integer in its plain form up to 2^53-1. A string
// is valid UTF-8 with no escape but those Qt's writer uses (\" \\ \b \f \n \r
// \t, and \u00XX in lower case for the other control characters but U+0000),
// and does not start with U+FEFF, which Qt's reader drops there unless an
// escape follows. The text of each member the record has is decoded straight
// into the record's storage, which is wiped when the record goes. Anything
// else is left to Qt.
class StrictReader {
public:
    explicit StrictReader(QByteArrayView bytes) : bytes_(bytes) {}

    bool document(ProtectedMetadata& metadata) {
        if (!take('{')) {
            return false;
        }
        if (take('}')) {
            return at_ == bytes_.size();
        }
        QByteArrayView previous;
        do {
            QByteArrayView name;
            if (!member_name(name) || (!previous.isNull() && as_string_view(previous) >= as_string_view(name))) {
                return false;
            }
            previous = name;
            Member* member = nullptr;
            for_each_member(metadata, [&](std::string_view known, Member& field) {
                if (known == as_string_view(name)) {
                    member = &field;
                }
            });
            if (!take(':') || !value(member)) {
                return false;
            }
        } while (take(','));
        return take('}') && at_ == bytes_.size();
    }

private:
    bool take(char c) {
        if (at_ < bytes_.size() && bytes_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool member_name(QByteArrayView& name) { return take('"') && read_plain_text(bytes_, at_, name); }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    }

    // What a one-letter escape stands for; 0 for any other letter.
    static char escaped(char letter) {
        switch (letter) {
        case '"':
        case '\\': return letter;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
        }
    }

    // One code point of the string body at `at`, advancing past it: false at
    // the closing quote (`at` on it) or at anything outside the form.
    bool code_point(qsizetype& at, char32_t& point, bool& valid) const {
        valid = false;
        if (at >= bytes_.size()) {
            return false;
        }
        const auto lead = static_cast<unsigned char>(bytes_[at]);
        if (lead == '"') {
            valid = true;
            return false;
        }
        if (lead == '\\') {
            if (at + 1 >= bytes_.size()) {
                return false;
            }
            const char escape = bytes_[at + 1];
            const char simple = escaped(escape);
            if (simple != 0) {
                point = static_cast<unsigned char>(simple);
                at += 2;
                return true;
            }
            if (escape != 'u' || at + 6 > bytes_.size() || bytes_[at + 2] != '0' || bytes_[at + 3] != '0') {
                return false;
            }
            const int high = hex_digit(bytes_[at + 4]);
            const int low = hex_digit(bytes_[at + 5]);
            if (high < 0 || low < 0 || high * 16 + low == 0 || high * 16 + low >= 0x20) {
                return false;
            }
            point = static_cast<char32_t>(high * 16 + low);
            at += 6;
            return true;
        }
        if (lead < 0x80) {
            if (lead < 0x20) {
                return false;
            }
            point = lead;
            ++at;
            return true;
        }
        // UTF-8 in its shortest form, no surrogate, at most U+10FFFF.
        int length = 0;
        char32_t minimum = 0;
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            minimum = 0x80;
            point = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            minimum = 0x800;
            point = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            minimum = 0x10000;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (at + length > bytes_.size()) {
            return false;
        }
        for (int i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes_[at + i]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3f);
        }
        if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        at += length;
        return true;
    }

    // A string value, decoded into `text` when it is wanted: measured first,
    // so its storage is allocated once at its final size.
    bool string(QString* text) {
        if (!take('"') || bytes_.sliced(at_).startsWith("\xef\xbb\xbf")) {
            return false;
        }
        qsizetype at = at_;
        qsizetype units = 0;
        char32_t point = 0;
        bool valid = false;
        while (code_point(at, point, valid)) {
            units += point > 0xffff ? 2 : 1;
        }
        if (!valid) {
            return false;
        }
        if (text != nullptr) {
            *text = QString(units, Qt::Uninitialized);
            QChar* out = text->data();
            while (code_point(at_, point, valid)) {
                if (point > 0xffff) {
                    *out++ = QChar::highSurrogate(point);
                    *out++ = QChar::lowSurrogate(point);
                } else {
                    *out++ = QChar(static_cast<char16_t>(point));
                }
            }
        }
        at_ = at + 1;
        return true;
    }

    bool number(double& value) { return read_plain_integer(bytes_, at_, value); }

    // The value of a member; `member` is null for one the record does not
    // have, whose value is only read past.
    bool value(Member* member) {
        if (at_ < bytes_.size() && bytes_[at_] == '"') {
            if (member != nullptr) {
                member->kind = Kind::String;
            }
            return string(member != nullptr ? &member->text : nullptr);
        }
        double number_value = 0;
        if (!number(number_value)) {
            return false;
        }
        if (member != nullptr) {
            member->kind = Kind::Number;
            member->number = number_value;
        }
        return true;
    }

    QByteArrayView bytes_;
    qsizetype at_ = 0;
};

} // namespace

std::int64_t ProtectedMetadata::Member::integer() const {
    if (kind != Kind::Number || std::floor(number) != number || number < 0.0 ||
        number > static_cast<double>(format::k_manifest_integer_maximum)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest integer is invalid."));
    }
    return static_cast<std::int64_t>(number);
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

std::optional<ProtectedMetadata> read_protected_metadata(QByteArrayView bytes) {
    ProtectedMetadata metadata;
    if (!StrictReader(bytes).document(metadata)) {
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
