// The protected metadata: the strict reader takes the form encryption writes
// and reads from it the record Qt's reader gives; every other form it leaves
// to Qt.

#include "vault_protected_metadata.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <optional>
#include <string>
#include <vector>

namespace jv = jf::verification;
using jv::ProtectedMetadata;

namespace {

using Member = ProtectedMetadata::Member;

constexpr Member ProtectedMetadata::*k_members[] = {
    &ProtectedMetadata::chunk_nonce_scheme,
    &ProtectedMetadata::format_id,
    &ProtectedMetadata::format_version,
    &ProtectedMetadata::legacy_file_base_nonce,
    &ProtectedMetadata::manifest_auth_algorithm,
    &ProtectedMetadata::manifest_auth_tag,
    &ProtectedMetadata::metadata_schema_version,
    &ProtectedMetadata::name,
    &ProtectedMetadata::object_uuid,
    &ProtectedMetadata::plaintext_sha256,
};

// The strict reader reads `bytes`, and its record equals the one Qt's reader
// gives: every member of the same kind and value.
::testing::AssertionResult reads_as_qt_does(const QByteArray& bytes) {
    const std::optional<ProtectedMetadata> strict = jv::read_protected_metadata(bytes);
    if (!strict) {
        return ::testing::AssertionFailure() << "not read: " << bytes.toStdString();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return ::testing::AssertionFailure() << "Qt refuses what was read: " << bytes.toStdString();
    }
    const ProtectedMetadata qt = jv::protected_metadata_of(document.object());
    for (std::size_t i = 0; i < std::size(k_members); ++i) {
        const Member& ours = (*strict).*k_members[i];
        const Member& theirs = qt.*k_members[i];
        if (ours.kind != theirs.kind || ours.text != theirs.text || ours.number != theirs.number) {
            return ::testing::AssertionFailure() << "member " << i << " differs in " << bytes.toStdString();
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ProtectedMetadata, TheStrictReaderReadsWhatEncryptionWritesAsQtDoes) {
    ProtectedMetadata written;
    written.format_id.set(QStringLiteral("jorvelfile-vault"));
    written.format_version.set(std::uint64_t{1});
    written.metadata_schema_version.set(std::uint64_t{1});
    // Every escape Qt's writer uses, "%1", and UTF-8 of two, three and four
    // bytes (U+FEFF too, which Qt keeps where it does not start the string).
    written.name.set(QString::fromUtf8("%1 \"q\" \\ /\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xe2\x80\xa8\xef\xbb\xbf "
                                       "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
    written.object_uuid.set(QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"));
    written.plaintext_sha256.set(QString(64, QLatin1Char('a')));
    const QByteArray text = jv::protected_metadata_text(written);
    EXPECT_TRUE(text.startsWith(R"({"format_id":"jorvelfile-vault","format_version":1,"metadata_schema_version":1,)"
                                R"("name":"%1 \"q\" \\ /\b\f\n\r\t\u0001\u001f)"))
        << text.toStdString();
    EXPECT_TRUE(reads_as_qt_does(text));

    for (const char* document : {
             "{}",
             R"({"name":""})",
             // Every member, and members the record does not have.
             R"({"a":"x","chunk_nonce_scheme":"fixed-zero32-be64-index-v1","format_id":"jorvelfile-vault",)"
             R"("format_version":1,"legacy_file_base_nonce_b64":"AAAA","manifest_auth_algorithm":"HMAC-SHA-256",)"
             R"("manifest_auth_tag_b64":"x=","metadata_schema_version":9007199254740991,"name":"n","object_uuid":"u",)"
             R"("plaintext_sha256_hex":"h","zz":0})",
             // Members of another type than the checks want.
             R"({"format_version":"1","metadata_schema_version":0,"object_uuid":7})",
             R"({"name":"\u0008\u000a"})",
         }) {
        EXPECT_TRUE(reads_as_qt_does(document));
    }
}

// Each Unicode scalar value, in UTF-8 and (below U+0020) escaped, decodes to
// the text Qt decodes.
TEST(ProtectedMetadata, EveryCodePointReadsAsQtReadsIt) {
    constexpr char32_t k_per_document = 4096;
    for (char32_t first = 1; first <= 0x10ffff; first += k_per_document) {
        QString name;
        for (char32_t point = first; point < first + k_per_document && point <= 0x10ffff; ++point) {
            if ((point >= 0xd800 && point <= 0xdfff) || point == '"' || point == '\\') {
                continue;
            }
            if (point < 0x20) {
                continue; // escaped below
            }
            name.append(QString::fromUcs4(&point, 1));
        }
        const QByteArray document = "{\"name\":\"" + name.toUtf8() + "\"}";
        ASSERT_TRUE(reads_as_qt_does(document)) << std::hex << static_cast<unsigned>(first);
    }
    QByteArray escaped = "{\"name\":\"";
    for (int point = 1; point < 0x20; ++point) {
        escaped += QByteArray("\\u00") + QByteArray::number(point, 16).rightJustified(2, '0');
    }
    EXPECT_TRUE(reads_as_qt_does(escaped + "\\\"\\\\\\b\\f\\n\\r\\t\"}"));
}

// What is not in the strict form is left to Qt, which reads some of it
// differently (a repeated member) and some not at all.
TEST(ProtectedMetadata, AnyOtherFormIsLeftToQt) {
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", ""},
        {"an array", "[]"},
        {"white space", R"({"name": "n"})"},
        {"a line feed after the object", "{}\n"},
        {"a byte order mark", "\xef\xbb\xbf{}"},
        {"text after the object", "{}x"},
        {"a repeated member", R"({"name":"a","name":"b"})"},
        {"members out of order", R"({"object_uuid":"u","name":"n"})"},
        {"a trailing comma", R"({"name":"n",})"},
        {"no closing brace", R"({"name":"n")"},
        {"an unterminated string", R"({"name":"n)"},
        {"an escape in a member name", R"({"na\u006de":"n"})"},
        {"a non-ASCII member name", "{\"n\xc3\xa9\":\"n\"}"},
        {"an escaped solidus", R"({"name":"\/"})"},
        {"an escaped U+FEFF", R"({"name":"\ufeff"})"},
        {"an escaped surrogate pair", R"({"name":"\ud83d\ude00"})"},
        {"an escaped lone surrogate", R"({"name":"\ud800"})"},
        {"an escaped U+0000", R"({"name":"\u0000"})"},
        {"an escape in upper case", R"({"name":"\u001F"})"},
        {"an escaped printable character", R"({"name":"\u0041"})"},
        {"an unknown escape", R"({"name":"\q"})"},
        {"a raw control character", "{\"name\":\"a\x01\"}"},
        {"a raw tab", "{\"name\":\"a\tb\"}"},
        {"an overlong encoding", "{\"name\":\"\xc0\xaf\"}"},
        {"an overlong three-byte encoding", "{\"name\":\"\xe0\x80\xaf\"}"},
        {"an encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}"},
        {"a code point past U+10FFFF", "{\"name\":\"\xf4\x90\x80\x80\"}"},
        {"a lone continuation byte", "{\"name\":\"\x80\"}"},
        {"a truncated sequence", "{\"name\":\"\xe2\x80\"}"},
        {"a leading zero", R"({"format_version":01})"},
        {"a negative number", R"({"format_version":-1})"},
        {"a fraction", R"({"format_version":1.0})"},
        {"an exponent", R"({"format_version":1e0})"},
        {"an integer past 2^53-1", R"({"format_version":9007199254740992})"},
        {"true", R"({"format_version":true})"},
        {"null", R"({"chunk_nonce_scheme":null})"},
        {"an array value", R"({"chunk_nonce_scheme":[]})"},
        {"an object value", R"({"zz":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(jv::read_protected_metadata(c.bytes).has_value());
    }
}

// Qt's reader drops a raw U+FEFF that starts a string without an escape
// (one only), and keeps it everywhere else; a member name it dropped one
// from is then found under no name. The record the verifiers read, the
// strict reader's or else Qt's, is Qt's, with the texts Qt reads.
TEST(ProtectedMetadata, ARawLeadingByteOrderMarkReadsAsQtReadsIt) {
    const QByteArray bom = "\xef\xbb\xbf";
    const QString feff(QChar(0xfeff));
    const struct {
        const char* name;
        QByteArray bytes;
        Member ProtectedMetadata::*member;
        std::optional<QString> qt_text; // none: Qt's record has no such member
        bool strict;                    // whether the strict reader still takes it
    } cases[] = {
        {"before a format_id", "{\"format_id\":\"" + bom + "jorvelfile-vault\"}", &ProtectedMetadata::format_id,
         QStringLiteral("jorvelfile-vault"), false},
        {"before an object_uuid with non-ASCII after it",
         "{\"object_uuid\":\"" + bom + "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\xc3\xa9\"}",
         &ProtectedMetadata::object_uuid, QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\u00e9"), false},
        {"alone", "{\"plaintext_sha256_hex\":\"" + bom + "\"}", &ProtectedMetadata::plaintext_sha256, QString(), false},
        {"twice", "{\"name\":\"" + bom + bom + "n\"}", &ProtectedMetadata::name, feff + QStringLiteral("n"), false},
        {"with an escape later", "{\"name\":\"" + bom + "a\\nb\"}", &ProtectedMetadata::name,
         feff + QStringLiteral("a\nb"), false},
        {"before a member name", "{\"" + bom + "name\":\"n\"}", &ProtectedMetadata::name, std::nullopt, false},
        {"after the first character", "{\"name\":\"n" + bom + "\"}", &ProtectedMetadata::name,
         QStringLiteral("n") + feff, true},
        {"after an escape", "{\"name\":\"\\n" + bom + "\"}", &ProtectedMetadata::name, QStringLiteral("\n") + feff,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(c.bytes, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        const ProtectedMetadata qt = jv::protected_metadata_of(document.object());
        const Member& member = qt.*c.member;
        EXPECT_EQ(member.kind, c.qt_text ? Member::Kind::String : Member::Kind::Missing);
        EXPECT_EQ(member.text, c.qt_text.value_or(QString()));
        const std::optional<ProtectedMetadata> strict = jv::read_protected_metadata(c.bytes);
        EXPECT_EQ(strict.has_value(), c.strict);
        if (strict) {
            EXPECT_TRUE(reads_as_qt_does(c.bytes));
        }
    }
}

} // namespace
