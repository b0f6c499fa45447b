// The canonical manifest and the package facts drawn from it.

#include "engine_test_support.h"
#include "package_builder.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace jv = jf::verification;
using engine_test::k_manifest_text;
using engine_test::sample_manifest;
using jv::ErrorCategory;

namespace {

constexpr ErrorCategory PSI = ErrorCategory::PackageStructureInvalid;

QJsonObject parse(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

QJsonObject with_nested(const char* holder, const char* name, const QJsonValue& value) {
    QJsonObject manifest = sample_manifest();
    QJsonObject nested = manifest.value(QString::fromLatin1(holder)).toObject();
    nested.insert(QString::fromLatin1(name), value);
    manifest.insert(QString::fromLatin1(holder), nested);
    return manifest;
}

QJsonObject with_top(const char* name, const QJsonValue& value) {
    QJsonObject manifest = sample_manifest();
    manifest.insert(QString::fromLatin1(name), value);
    return manifest;
}

TEST(CanonicalManifest, RebuildsTheStoredTextOfACanonicalManifest) {
    EXPECT_EQ(jv::canonical_manifest(sample_manifest()), k_manifest_text);
    // Qt's compact writer is the independent reference for every value form.
    const QJsonObject odd = with_nested("metadata", "object_kind",
                                        QStringLiteral("fi%1le \"q\" \\ \t\x01 \u00e9 / %10%27 %"));
    EXPECT_EQ(jv::canonical_manifest(odd), engine_test::compact_json(odd));
    const QJsonObject large = with_top("total_plaintext_size", 9007199254740991.0);
    EXPECT_EQ(jv::canonical_manifest(large), engine_test::compact_json(large));
}

TEST(CanonicalManifest, PercentDigitsInAValueStayLiteral) {
    const QByteArray text = jv::canonical_manifest(with_nested("metadata", "object_kind", QStringLiteral("fi%1le")));
    EXPECT_TRUE(text.contains("\"object_kind\":\"fi%1le\""));
    EXPECT_FALSE(text.contains("fi1le"));
    EXPECT_EQ(text.size(), k_manifest_text.size() + 2);
}

TEST(CanonicalManifest, OtherFormsRebuildDifferently) {
    // Each parses to a complete manifest, but its stored bytes are not the
    // one canonical text.
    QByteArray spaced = k_manifest_text;
    spaced.replace("\"chunk_count\":1", "\"chunk_count\": 1");
    QByteArray one_point_zero = k_manifest_text;
    one_point_zero.replace("\"format_version\":1", "\"format_version\":1.0");
    QByteArray reordered = k_manifest_text;
    reordered.replace("\"chunk_count\":1,\"chunk_plaintext_size\":33554432",
                      "\"chunk_plaintext_size\":33554432,\"chunk_count\":1");
    QByteArray escaped = k_manifest_text;
    escaped.replace("\"file\"", "\"\\u0066ile\"");
    for (const QByteArray& stored : {spaced, one_point_zero, reordered, escaped}) {
        SCOPED_TRACE(stored.toStdString());
        const QJsonObject parsed = parse(stored);
        ASSERT_FALSE(parsed.isEmpty());
        EXPECT_NE(jv::canonical_manifest(parsed), stored);
    }
    // A string member of another type reads as "".
    const QByteArray numeric_kind = jv::canonical_manifest(with_nested("metadata", "object_kind", 7));
    EXPECT_TRUE(numeric_kind.contains("\"object_kind\":\"\""));
}

TEST(CanonicalManifest, MemberAndIntegerErrorsInOrder) {
    const struct {
        const char* name;
        QJsonObject manifest;
        const char* message;
    } cases[] = {
        {"thirteenth member", with_top("extra", 1), "jfv.json has unknown or missing fields."},
        {"no package_version",
         [] {
             QJsonObject m = sample_manifest();
             m.remove(QStringLiteral("package_version"));
             return m;
         }(),
         "jfv.json has unknown or missing fields."},
        {"wrap without nonce",
         [] {
             QJsonObject m = sample_manifest();
             QJsonObject wrap = m.value(QStringLiteral("file_key_wrap")).toObject();
             wrap.remove(QStringLiteral("nonce"));
             m.insert(QStringLiteral("file_key_wrap"), wrap);
             return m;
         }(),
         "jfv.json nested fields are invalid."},
        {"metadata extra member", with_nested("metadata", "extra", 1), "jfv.json nested fields are invalid."},
        {"metadata a string", with_top("metadata", QStringLiteral("x")), "jfv.json nested fields are invalid."},
        {"chunk_count 1.5", with_top("chunk_count", 1.5), "Manifest integer is invalid."},
        {"chunk_count -1", with_top("chunk_count", -1), "Manifest integer is invalid."},
        {"chunk_count string", with_top("chunk_count", QStringLiteral("1")), "Manifest integer is invalid."},
        {"wrap version 0.5", with_nested("file_key_wrap", "version", 0.5), "Manifest integer is invalid."},
        {"format_version 2^53", with_top("format_version", 9007199254740992.0), "Manifest integer is invalid."},
        // Member sets are judged before any integer.
        {"bad integer and extra member",
         [] {
             QJsonObject m = with_top("chunk_count", 1.5);
             m.insert(QStringLiteral("extra"), 1);
             return m;
         }(),
         "jfv.json has unknown or missing fields."},
        {"bad integer and nested extra",
         [] {
             QJsonObject m = with_nested("metadata", "extra", 1);
             m.insert(QStringLiteral("chunk_count"), 1.5);
             return m;
         }(),
         "jfv.json nested fields are invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ENGINE_FAILURE(jv::canonical_manifest(c.manifest), PSI, c.message);
    }
}

TEST(PackageFacts, InfoOfAManifest) {
    const jv::PackageInfo v1 = jv::info(sample_manifest());
    EXPECT_EQ(v1.object_uuid, QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"));
    EXPECT_EQ(v1.vault_uuid, QStringLiteral("11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(v1.chunk_count, 1u);
    EXPECT_EQ(v1.total_plaintext_size, 0u);
    EXPECT_EQ(v1.total_ciphertext_size, 16u);
    EXPECT_EQ(v1.format_version, 1u);
    EXPECT_TRUE(v1.structural_manifest_authenticated);
    EXPECT_FALSE(v1.content_only);
    EXPECT_TRUE(v1.plaintext_sha256.isEmpty());
    EXPECT_TRUE(v1.package_sha256.isEmpty());
    EXPECT_EQ(v1.observed_object_version, 0u);

    const jv::PackageInfo v0 = jv::info(with_top("format_version", 0));
    EXPECT_EQ(v0.format_version, 0u);
    EXPECT_FALSE(v0.structural_manifest_authenticated);

    // The whole integer is kept: 2^32 is not format 0.
    const jv::PackageInfo wide = jv::info(with_top("format_version", 4294967296.0));
    EXPECT_EQ(wide.format_version, 4294967296u);
    EXPECT_TRUE(wide.structural_manifest_authenticated);

    EXPECT_ENGINE_FAILURE(jv::info(with_top("total_ciphertext_size", -1)), PSI, "Manifest integer is invalid.");
}

} // namespace
