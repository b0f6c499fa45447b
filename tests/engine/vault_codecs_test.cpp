// Encodings and JSON member rules, and the engine's SHA-256.

#include "engine_test_support.h"
#include "secret_cleanup.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <string_view>
#include <vector>

namespace jv = jf::verification;
using jv::ErrorCategory;

namespace {

const char* const k_not_canonical = "Base64url value is not canonical.";
const char* const k_bad_length = "Base64url value has an invalid length.";

QJsonObject object_of(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// RFC 4648 section 10 vectors, in their unpadded url-safe form.
TEST(Codecs, Base64urlKnownAnswers) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(jv::b64url(QByteArray(plain)), QString::fromLatin1(encoded));
        EXPECT_EQ(jv::b64url_decode(QString::fromLatin1(encoded), false, 0), QByteArray(plain));
    }
    // The url-safe alphabet: 0xfb 0xff encodes with '-' and '_'.
    EXPECT_EQ(jv::b64url(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
    EXPECT_EQ(jv::b64url_decode(QStringLiteral("-_8"), true, 2), QByteArray("\xfb\xff", 2));
}

TEST(Codecs, Base64urlDecodeRefusesEveryOtherForm) {
    const QString zeros43(43, QLatin1Char('A'));
    EXPECT_EQ(jv::b64url_decode(zeros43, true, 32), QByteArray(32, '\0'));
    EXPECT_EQ(jv::b64url_decode(QString(), false, 0), QByteArray());

    const struct {
        QString text;
        bool exact;
        int length;
        const char* message;
    } cases[] = {
        {QString(), true, 32, k_bad_length},
        {QString(42, QLatin1Char('A')) + QLatin1Char('B'), true, 32, k_bad_length},  // spare bits set
        {zeros43 + QLatin1Char('='), true, 32, k_not_canonical},
        {QStringLiteral("AAAAA"), false, 0, k_bad_length},  // 4k+1
        {QStringLiteral("AA+A"), false, 0, k_not_canonical},
        {QStringLiteral("AA/A"), false, 0, k_not_canonical},
        {QStringLiteral("AA A"), false, 0, k_not_canonical},
        {QStringLiteral("AA\u00e9A"), false, 0, k_not_canonical},
        {QStringLiteral("A=AA"), false, 0, k_not_canonical},
        // The character pattern's '$' lets one final line feed through; the
        // re-encoding test catches it.
        {zeros43 + QLatin1Char('\n'), true, 32, k_bad_length},
        {QStringLiteral("Zm9v\n"), false, 0, k_bad_length},
        {QStringLiteral("Zm9v\n\n"), false, 0, k_not_canonical},
        {QStringLiteral("Zm9v"), true, 4, k_bad_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_ENGINE_FAILURE(jv::b64url_decode(c.text, c.exact, c.length), ErrorCategory::PackageStructureInvalid,
                     c.message);
        EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(c.text, c.exact, c.length), ErrorCategory::InvalidInvocation,
                     "Key material is not canonical base64url.");
        // Key text held as Latin-1 bytes is refused alike.
        EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(c.text.toLatin1(), c.exact, c.length),
                              ErrorCategory::InvalidInvocation, "Key material is not canonical base64url.");
    }
}

// The byte decoder that key files use gives the text decoder's verdict and
// bytes for every text: each length up to 4k+3 with every last character,
// characters outside the alphabet, and bytes a Latin-1 reading would widen.
TEST(Codecs, KeyTextAsBytesDecodesLikeKeyText) {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<QByteArray> texts = {"", "Zm9vYmE", "-_8", "Zm9\xe9", QByteArray("Zm9\0", 4), "Zm9v\n", "Zm9v=",
                                     "Zm+v", "Zm/v", "Zm v", "\xc3\xa9" "AA"};
    for (int length = 1; length <= 11; ++length) {
        const QByteArray stem = QByteArray("QmFzZTY0dXJs").left(length - 1);
        for (const char last : std::string_view(k_alphabet)) {
            texts.push_back(stem + last);
        }
        texts.push_back(stem + '=');
        texts.push_back(stem + '+');
        texts.push_back(stem + '\xff');
    }
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toHex().toStdString());
        for (const int length : {-1, 0, 1, 2, 5, 8}) {
            const engine_test::Failure as_text = engine_test::failure_of([&] {
                (void)jv::key_b64url_decode(QString::fromLatin1(text), length >= 0, length);
            });
            const engine_test::Failure as_bytes =
                engine_test::failure_of([&] { (void)jv::key_b64url_decode(text, length >= 0, length); });
            EXPECT_EQ(as_bytes.raised, as_text.raised) << length;
            EXPECT_EQ(as_bytes.message, as_text.message);
            if (!as_text.raised) {
                EXPECT_EQ(jv::key_b64url_decode(text, length >= 0, length),
                          jv::key_b64url_decode(QString::fromLatin1(text), length >= 0, length));
            }
        }
        // Decoding into place: the same verdict, the bytes and nothing past them.
        const qsizetype size = jv::b64url_decoded_size(text.size());
        bool text_canonical = true;
        try {
            (void)jv::key_b64url_decode(QString::fromLatin1(text), false, 0);
        } catch (const jv::VerificationError&) {
            text_canonical = false;
        }
        if (size >= 0) {
            QByteArray out(size + 1, '\x5a');
            EXPECT_EQ(jv::b64url_decode_into(text, reinterpret_cast<unsigned char*>(out.data())), text_canonical);
            EXPECT_EQ(out.back(), '\x5a');
            if (text_canonical) {
                EXPECT_EQ(out.chopped(1), jv::key_b64url_decode(QString::fromLatin1(text), false, 0));
            }
        } else {
            EXPECT_FALSE(text_canonical);
        }
    }
    EXPECT_EQ(jv::b64url_decoded_size(43), 32);
    EXPECT_EQ(jv::b64url_decoded_size(3200), 2400);
    EXPECT_EQ(jv::b64url_decoded_size(1579), 1184);
    EXPECT_EQ(jv::b64url_decoded_size(5), -1);
}

// The padded text and the re-encoding hold encoded key material: both are
// wiped on every path, and the decoded bytes too when the value is refused.
TEST(Codecs, Base64urlDecodeWipesItsIntermediates) {
    namespace hooks = jv::secret_cleanup_test;
    hooks::reset_cleanse_counters();
    const QByteArray decoded = jv::b64url_decode(QString(43, QLatin1Char('A')), true, 32);
    EXPECT_EQ(decoded.size(), 32);
    EXPECT_EQ(hooks::cleanse_calls(), 2u);
    EXPECT_EQ(hooks::cleanse_bytes(), 44u + 43u);

    hooks::reset_cleanse_counters();
    EXPECT_ENGINE_FAILURE(jv::b64url_decode(QString(42, QLatin1Char('A')) + QLatin1Char('B'), true, 32),
                          ErrorCategory::PackageStructureInvalid, k_bad_length);
    EXPECT_EQ(hooks::cleanse_calls(), 3u);
    EXPECT_EQ(hooks::cleanse_bytes(), 44u + 32u + 43u);

    hooks::reset_cleanse_counters();
    EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(QStringLiteral("Zm9v"), true, 4), ErrorCategory::InvalidInvocation,
                          "Key material is not canonical base64url.");
    EXPECT_EQ(hooks::cleanse_calls(), 3u);
    EXPECT_EQ(hooks::cleanse_bytes(), 4u + 3u + 4u);

    // Key text held as bytes is decoded in place: there is no intermediate,
    // and only decoded bytes that were refused are wiped.
    hooks::reset_cleanse_counters();
    EXPECT_EQ(jv::key_b64url_decode(QByteArray(43, 'A'), true, 32).size(), 32);
    EXPECT_EQ(hooks::cleanse_calls(), 0u);
    EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(QByteArray("Zm9v"), true, 4), ErrorCategory::InvalidInvocation,
                          "Key material is not canonical base64url.");
    EXPECT_EQ(hooks::cleanse_calls(), 0u);
    EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(QByteArray("Zm9vYh"), true, 4), ErrorCategory::InvalidInvocation,
                          "Key material is not canonical base64url.");
    EXPECT_EQ(hooks::cleanse_calls(), 1u);
    EXPECT_EQ(hooks::cleanse_bytes(), 4u);
}

TEST(Codecs, UuidBytes) {
    const QByteArray expected = QByteArray::fromHex("00000000000040008000000000000000");
    EXPECT_EQ(jv::uuid_bytes(QStringLiteral("00000000-0000-4000-8000-000000000000")), expected);
    EXPECT_EQ(jv::uuid_bytes(QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f")),
              QByteArray::fromHex("0f1e2d3c4b5a4697a8b9cadbecfd0e1f"));
    const QString refused[] = {
        QStringLiteral("0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F"),
        QStringLiteral("{0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f}"),
        QStringLiteral("0f1e2d3c-4b5a-1697-a8b9-cadbecfd0e1f"),  // version 1
        QStringLiteral("0f1e2d3c-4b5a-4697-c8b9-cadbecfd0e1f"),  // variant c
        QStringLiteral("00000000-0000-0000-0000-000000000000"),
        QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\n"),
        QStringLiteral("0f1e2d3c4b5a4697a8b9cadbecfd0e1f"),
        QString(),
    };
    for (const QString& text : refused) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_ENGINE_FAILURE(jv::uuid_bytes(text), ErrorCategory::PackageStructureInvalid,
                     "Object UUID is not canonical lowercase UUIDv4.");
        EXPECT_ENGINE_FAILURE(jv::validate_key_uuid(text), ErrorCategory::InvalidInvocation,
                     "Deterministic key UUID is invalid.");
    }
}

TEST(Codecs, RandomUuidsAreCanonicalVersion4) {
    for (int i = 0; i < 64; ++i) {
        const QString uuid = jv::random_uuid();
        ASSERT_EQ(uuid.size(), 36);
        EXPECT_EQ(uuid.at(14), QLatin1Char('4'));
        EXPECT_TRUE(QStringLiteral("89ab").contains(uuid.at(19)));
        EXPECT_EQ(jv::uuid_bytes(uuid).size(), 16);
    }
    EXPECT_EQ(jv::random_bytes(24).size(), 24);
    EXPECT_NE(jv::random_bytes(32), jv::random_bytes(32));
}

TEST(Codecs, ManifestIntegerRule) {
    const QJsonObject object = object_of(
        R"({"zero":0,"one_point_zero":1.0,"minus_zero":-0,"max":9007199254740991,"minus_one":-1,"half":0.5,)"
        R"("two53":9007199254740992,"two53_plus":9007199254740993,"string":"1","bool":true,"null":null,)"
        R"("array":[1],"object":{},"big":1e300})");
    EXPECT_EQ(jv::integer(object, QStringLiteral("zero")), 0);
    EXPECT_EQ(jv::integer(object, QStringLiteral("one_point_zero")), 1);
    EXPECT_EQ(jv::integer(object, QStringLiteral("minus_zero")), 0);
    EXPECT_EQ(jv::integer(object, QStringLiteral("max")), 9007199254740991LL);
    for (const char* name :
         {"minus_one", "half", "two53", "two53_plus", "string", "bool", "null", "array", "object", "big", "absent"}) {
        SCOPED_TRACE(name);
        EXPECT_ENGINE_FAILURE(jv::integer(object, QString::fromLatin1(name)), ErrorCategory::PackageStructureInvalid,
                     "Manifest integer is invalid.");
    }
}

TEST(Codecs, ExactKeys) {
    const QJsonObject object = object_of(R"({"a":1,"b":2})");
    EXPECT_TRUE(jv::exact_keys(object, {QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_FALSE(jv::exact_keys(object, {QStringLiteral("a")}));
    EXPECT_FALSE(jv::exact_keys(object, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_FALSE(jv::exact_keys(object, {QStringLiteral("A"), QStringLiteral("b")}));
    EXPECT_TRUE(jv::exact_keys(QJsonObject(), {}));
}

TEST(Codecs, QuoteJsonSpellsLikeTheCompactWriter) {
    const QString text = QStringLiteral("q\"b\\t\tc\x01" "e\u00e9/\x7f" "n\nr\rb\bf\f");
    EXPECT_EQ(jv::quote_json(text),
              QStringLiteral("\"q\\\"b\\\\t\\tc\\u0001e\u00e9/\x7f" "n\\nr\\rb\\bf\\f\""));
    EXPECT_EQ(jv::quote_json(QString()), QStringLiteral("\"\""));
    EXPECT_EQ(jv::quote_json(QStringLiteral("fi%1le")), QStringLiteral("\"fi%1le\""));
}

TEST(Codecs, Array32WipesWhatItWasGiven) {
    namespace hooks = jv::secret_cleanup_test;
    QByteArray key(32, '\x5a');
    const QByteArray holder = key;  // shared: the holder keeps its bytes
    hooks::reset_cleanse_counters();
    const auto fixed = jv::array32(std::move(key));
    for (unsigned char b : fixed) {
        EXPECT_EQ(b, 0x5a);
    }
    EXPECT_EQ(hooks::cleanse_calls(), 1u);
    EXPECT_EQ(hooks::cleanse_bytes(), 32u);
    EXPECT_EQ(holder, QByteArray(32, '\x5a'));

    for (const int size : {31, 33}) {
        QByteArray wrong(size, '\x5a');
        const QByteArray kept = wrong;
        hooks::reset_cleanse_counters();
        EXPECT_ENGINE_FAILURE(jv::array32(std::move(wrong)), ErrorCategory::PackageStructureInvalid,
                              "Expected a 32-byte key.");
        EXPECT_EQ(hooks::cleanse_bytes(), static_cast<std::uint64_t>(size));
        EXPECT_EQ(kept, QByteArray(size, '\x5a'));
    }
}

// FIPS 180-2 appendix B examples.
TEST(Sha256, KnownAnswers) {
    const auto digest = [](const QByteArray& bytes) {
        jv::Sha256 sha;
        sha.update(bytes);
        return sha.finish_hex();
    };
    EXPECT_EQ(digest(QByteArray()), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(digest("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));

    // One million 'a', fed incrementally in uneven pieces and from a device.
    const QByteArray million(1000000, 'a');
    const QString expected = QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    jv::Sha256 pieces;
    for (qsizetype offset = 0; offset < million.size(); offset += 9973) {
        pieces.update(million.mid(offset, 9973));
    }
    EXPECT_EQ(pieces.finish_hex(), expected);
    QBuffer buffer;
    buffer.setData(million);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    jv::Sha256 device;
    EXPECT_TRUE(device.update_from(buffer));
    EXPECT_EQ(device.finish_hex(), expected);
}

} // namespace
