// The canonical manifest and the package facts drawn from it.

#include "engine_test_support.h"
#include "error_category_shorthands.h"
#include "package_builder.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <cstdint>
#include <iterator>
#include <vector>

namespace jv = jf::verification;
using engine_test::k_manifest_text;
using engine_test::sample_manifest;
using jv::ErrorCategory;

namespace {

using namespace jfv_test::categories;

// An invalid JSON document or a non-object gives an empty QJsonObject. The rebuild loop below
// asserts non-empty to catch a malformed input text.
QJsonObject parse(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// The sample manifest with one member of a nested object set or added. If holder is not an object,
// toObject() yields an empty object, and holder is replaced by an object holding only that member.
QJsonObject with_nested(const char* holder, const char* name, const QJsonValue& value) {
    QJsonObject manifest = sample_manifest();
    QJsonObject nested = manifest.value(QString::fromLatin1(holder)).toObject();
    nested.insert(QString::fromLatin1(name), value);
    manifest.insert(QString::fromLatin1(holder), nested);
    return manifest;
}

// The sample manifest with one top-level member set or added.
QJsonObject with_top(const char* name, const QJsonValue& value) {
    QJsonObject manifest = sample_manifest();
    manifest.insert(QString::fromLatin1(name), value);
    return manifest;
}

// Canonical text rebuilt from a parsed manifest. An invalid manifest makes canonical_manifest
// report an engine failure instead.
QByteArray text_of(const QJsonObject& manifest) { return jv::canonical_manifest(manifest).text; }

// The validated record that canonical_manifest produces alongside the text.
jv::Manifest record_of(const QJsonObject& manifest) { return jv::canonical_manifest(manifest).manifest; }

TEST(CanonicalManifest, RebuildsTheStoredTextOfACanonicalManifest) {
    // The sample manifest rebuilds byte for byte into the stored text the package tests use.
    EXPECT_EQ(text_of(sample_manifest()), k_manifest_text);
    // Qt's compact writer is the independent reference for every value form.
    const QJsonObject odd =
        with_nested("metadata", "object_kind", QStringLiteral("fi%1le \"q\" \\ \t\x01 \u00e9 / %10%27 %"));
    EXPECT_EQ(text_of(odd), engine_test::compact_json(odd));
    // 9007199254740991 is 2^53 − 1, the largest integer a double holds exactly. It must be written
    // with all its digits.
    const QJsonObject large = with_top("total_plaintext_size", 9007199254740991.0);
    EXPECT_EQ(text_of(large), engine_test::compact_json(large));
}

TEST(CanonicalManifest, PercentDigitsInAValueStayLiteral) {
    const QByteArray text = text_of(with_nested("metadata", "object_kind", QStringLiteral("fi%1le")));
    EXPECT_TRUE(text.contains("\"object_kind\":\"fi%1le\""));
    EXPECT_FALSE(text.contains("fi1le"));
    // "fi%1le" is two bytes longer than "file", so the text grows by exactly 2. Nothing is
    // substituted for %1 and the percent sign is not escaped.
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
        EXPECT_NE(text_of(parsed), stored);
    }
    // A string member of another type reads as "".
    const QByteArray numeric_kind = text_of(with_nested("metadata", "object_kind", 7));
    EXPECT_TRUE(numeric_kind.contains("\"object_kind\":\"\""));
}

TEST(CanonicalManifest, MemberAndIntegerErrorsInOrder) {
    // Top-level member sets are judged first, then nested objects, then integers. Every failure is
    // classed PSI. The sample has twelve top-level members, so any thirteenth is unknown.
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
             // The nested extra member is reported ahead of the bad chunk_count, so nested member
             // sets also come before integers.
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

// Every slot has a value of its own, so a member read into the wrong field
// shows.
TEST(CanonicalManifest, EachSlotFillsItsOwnField) {
    // Integer slots hold 1 to 27 and string slots hold "s" plus the slot number, numbered in
    // stored order. The members appear in the key order the canonical text uses, so a value read
    // into the wrong field shows in the lists below.
    const QByteArray stored =
        "{\"chunk_count\":1,\"chunk_plaintext_size\":2,\"content_encryption_algorithm\":\"s3\","
        "\"file_key_wrap\":{\"algorithm\":\"s4\",\"key_source\":\"s5\",\"nonce\":\"s6\",\"recipient_key_version\":7,"
        "\"version\":8},\"format_id\":\"s9\",\"format_version\":10,\"metadata\":{\"aad_algorithm\":11,"
        "\"generation\":12,\"key_source\":\"s13\",\"key_version\":14,\"nonce\":\"s15\",\"object_kind\":\"s16\","
        "\"parent_object_uuid\":\"s17\",\"recipient_key_version\":18,\"schema_version\":19,\"vault_uuid\":\"s20\","
        "\"wrap_algorithm\":21,\"wrapped_key\":\"s22\"},\"object_uuid\":\"s23\",\"package_id\":\"s24\","
        "\"package_version\":25,\"total_ciphertext_size\":26,\"total_plaintext_size\":27}";
    const jv::CanonicalManifest canonical = jv::canonical_manifest(parse(stored));
    // The rebuilt text equals the stored text, confirming this key order and value form are
    // canonical.
    EXPECT_EQ(canonical.text, stored);
    const jv::Manifest& m = canonical.manifest;
    // Fields listed in member order. The expected numbers skip 3 to 6, 9, 13, 15 to 17, 20, 22 and
    // 23 to 24, the string slots.
    const std::uint64_t integers[] = {m.chunk_count,
                                      m.chunk_plaintext_size,
                                      m.file_key_wrap.recipient_key_version,
                                      m.file_key_wrap.version,
                                      m.format_version,
                                      m.metadata.aad_algorithm,
                                      m.metadata.generation,
                                      m.metadata.key_version,
                                      m.metadata.recipient_key_version,
                                      m.metadata.schema_version,
                                      m.metadata.wrap_algorithm,
                                      m.package_version,
                                      m.total_ciphertext_size,
                                      m.total_plaintext_size};
    EXPECT_EQ(std::vector<std::uint64_t>(std::begin(integers), std::end(integers)),
              (std::vector<std::uint64_t>{1, 2, 7, 8, 10, 11, 12, 14, 18, 19, 21, 25, 26, 27}));
    const QStringList texts = {m.content_encryption_algorithm,
                               m.file_key_wrap.algorithm,
                               m.file_key_wrap.key_source,
                               m.file_key_wrap.nonce,
                               m.format_id,
                               m.metadata.key_source,
                               m.metadata.nonce,
                               m.metadata.object_kind,
                               m.metadata.parent_object_uuid,
                               m.metadata.vault_uuid,
                               m.metadata.wrapped_key,
                               m.object_uuid,
                               m.package_id};
    EXPECT_EQ(texts,
              (QStringList{"s3", "s4", "s5", "s6", "s9", "s13", "s15", "s16", "s17", "s20", "s22", "s23", "s24"}));
    // The writers' form of the same record is the same text.
    EXPECT_EQ(jv::canonical_text(m), stored);
}

// A written manifest obeys the integer rule of every reader.
TEST(CanonicalManifest, AWrittenIntegerStaysAManifestInteger) {
    jv::Manifest m = record_of(sample_manifest());
    // 2^53 − 1, the largest allowed value, is written in full.
    m.total_plaintext_size = 9007199254740991ULL;
    EXPECT_TRUE(jv::canonical_text(m).contains("\"total_plaintext_size\":9007199254740991}"));
    m.total_plaintext_size = 9007199254740992ULL;
    // One past it is refused when writing, with the same message the reader gives. A writer cannot
    // produce a manifest no reader accepts.
    EXPECT_ENGINE_FAILURE(jv::canonical_text(m), PSI, "Manifest integer is invalid.");
}

TEST(PackageFacts, InfoOfAManifest) {
    // The facts come from the record alone, so the package and plaintext digests are empty and the
    // observed object version is 0.
    const jv::PackageInfo v1 = jv::info(record_of(sample_manifest()));
    EXPECT_EQ(v1.object_uuid, QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"));
    EXPECT_EQ(v1.vault_uuid, QStringLiteral("11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(v1.chunk_count, 1u);
    EXPECT_EQ(v1.total_plaintext_size, 0u);
    EXPECT_EQ(v1.total_ciphertext_size, 16u);
    EXPECT_EQ(v1.format_version, 1u);
    // true for format 1, unlike inspect of a package with the same manifest in the load tests.
    EXPECT_TRUE(v1.structural_manifest_authenticated);
    EXPECT_FALSE(v1.content_only);
    EXPECT_TRUE(v1.plaintext_sha256.isEmpty());
    EXPECT_TRUE(v1.package_sha256.isEmpty());
    EXPECT_EQ(v1.observed_object_version, 0u);

    const jv::PackageInfo v0 = jv::info(record_of(with_top("format_version", 0)));
    EXPECT_EQ(v0.format_version, 0u);
    // Format 0 is reported as not structurally authenticated.
    EXPECT_FALSE(v0.structural_manifest_authenticated);

    // The whole integer is kept: 2^32 is not format 0.
    const jv::PackageInfo wide = jv::info(record_of(with_top("format_version", 4294967296.0)));
    EXPECT_EQ(wide.format_version, 4294967296u);
    // 2^32 reports authenticated, as format 1 does, so the flag depends on the full value rather
    // than its low 32 bits.
    EXPECT_TRUE(wide.structural_manifest_authenticated);

    // The facts come from a record, which only a validated manifest yields.
    EXPECT_ENGINE_FAILURE(jv::canonical_manifest(with_top("total_ciphertext_size", -1)), PSI,
                          "Manifest integer is invalid.");
}

} // namespace
