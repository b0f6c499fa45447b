// Encodings and JSON member rules, and the engine's SHA-256.

#include "engine_test_support.h"
#include "secret_cleanup.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonDocument>

#include <cstdio>
#include <random>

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

TEST(Codecs, KeyTextAsBytesDecodesLikeKeyText) {
    const std::pair<const char*, int> texts[] = {{"", 0}, {"Zg", 1}, {"Zm9vYmE", 5}, {"-_8", 2}};
    for (const auto& [text, length] : texts) {
        EXPECT_EQ(jv::key_b64url_decode(QByteArray(text), true, length),
                  jv::key_b64url_decode(QString::fromLatin1(text), true, length))
            << text;
    }
    EXPECT_EQ(jv::key_b64url_decode(QByteArray(43, 'A'), true, 32), QByteArray(32, '\0'));
    // Bytes outside the alphabet that a Latin-1 reading would widen.
    EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(QByteArray("Zm9\xe9"), false, 0), ErrorCategory::InvalidInvocation,
                          "Key material is not canonical base64url.");
    EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(QByteArray("Zm9\0", 4), false, 0), ErrorCategory::InvalidInvocation,
                          "Key material is not canonical base64url.");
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

    // Key text held as bytes: the same intermediates, wiped alike.
    hooks::reset_cleanse_counters();
    EXPECT_EQ(jv::key_b64url_decode(QByteArray(43, 'A'), true, 32).size(), 32);
    EXPECT_EQ(hooks::cleanse_calls(), 2u);
    EXPECT_EQ(hooks::cleanse_bytes(), 44u + 43u);
    hooks::reset_cleanse_counters();
    EXPECT_ENGINE_FAILURE(jv::key_b64url_decode(QByteArray("Zm9v"), true, 4), ErrorCategory::InvalidInvocation,
                          "Key material is not canonical base64url.");
    EXPECT_EQ(hooks::cleanse_calls(), 3u);
    EXPECT_EQ(hooks::cleanse_bytes(), 4u + 3u + 4u);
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

// Our compact writer must give the key-file check the verdict Qt's writer
// gives: for every parsed document, the same bytes, and the same answer to
// "does the compact form reproduce the input".
void expect_compact_like_qt(const QByteArray& json) {
    SCOPED_TRACE(json.toStdString());
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QByteArray expected = document.toJson(QJsonDocument::Compact);
    QByteArray ours;
    ASSERT_TRUE(jv::write_compact_json(document, ours, expected.size()));
    EXPECT_EQ(ours.toStdString(), expected.toStdString());
    // One byte short of the form: refused, and nothing past the limit.
    QByteArray short_by_one;
    if (!expected.isEmpty()) {
        EXPECT_FALSE(jv::write_compact_json(document, short_by_one, expected.size() - 1));
        EXPECT_EQ(short_by_one.size(), expected.size() - 1);
    }
    // The canonical verdict, limited by the input's own size as the loader does.
    QByteArray bounded;
    const bool canonical = jv::write_compact_json(document, bounded, json.size()) && bounded == json;
    EXPECT_EQ(canonical, expected == json);
}

TEST(Codecs, CompactJsonMatchesQtsWriterOnEdgeInputs) {
    const char* const cases[] = {
        // Containers and literals.
        "{}", "[]", "[[],{}]", "[true,false,null]", R"({"a":[1,{"b":null,"c":[[]]}],"d":{}})", " { } ",
        // Member order: Qt's stored order, duplicates keep the last.
        R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"ab":1,"a":2,"":3})", R"({"B":1,"a":2,"é":3,"z":4})",
        R"({"\u00e9":1,"\u0100":2,"\ud83d\ude00":3,"\uffff":4,"\n\u0001\ud800":5})",
        // Escapes, controls, DEL, solidus.
        R"(["\b\f\n\r\t\"\\"])", R"(["\u0000\u0001\u0007\u000b\u000e\u001f\u0020"])", R"(["a\/b","a/b"])",
        "[\"\x7f\"]", R"(["\u007f"])", R"(["\u00E9","\u00e9","é"])",
        // Non-ASCII, pairs and unpaired surrogates.
        R"(["\u0080\u009f\u00a0\u07ff\u0800\u2028\ufeff\ufffe\uffff"])", R"(["\ud83d\ude00","😀","\uDBFF\uDFFF"])",
        R"(["\ud800","\udc00","\ud800x","x\ud83d","\ud800\ud800","\udc00\ud800","\ud800\ud83d\ude00"])",
        // Numbers: integers, bounds, fractions, exponents, negative zero.
        "[0,-0,0.0,-0.0,1.0,1.,.5,0.1e1,1e2,1E2,1E+2,1e-0,1e-2,123e-2]",
        "[9007199254740991,9007199254740992,9007199254740993,-9007199254740993,9007199254740993.0]",
        "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809,18446744073709551616]",
        "[1e15,1e16,1e17,1e20,1e21,1e22,100000000000000000000,123456789012345678901234567890]",
        "[0.001,0.0001,0.00001,0.000001,1.25e-7,-0.5e-3,-0.0001,3.14159,100.5,1234567.8]",
        "[4503599627370496.5,-4503599627370496.5,1.0000000000000002,0.30000000000000004]",
        "[1.5e300,1.7976931348623157e308,1e308,5e-324,4e-320,1e-320,2e53,-9.3e18,9.3e18,-1e19]",
    };
    for (const char* json : cases) {
        expect_compact_like_qt(QByteArray(json));
    }
}

// Random documents: nesting, strings of escapes, controls, non-ASCII, pairs
// and unpaired surrogates, numbers in every spelling; a fixed seed keeps a
// failure reproducible.
class JsonGenerator {
public:
    explicit JsonGenerator(std::uint32_t seed) : random_(seed) {}

    QByteArray document() {
        QByteArray out;
        if (below(4) == 0) {
            array(out, 0);
        } else {
            object(out, 0);
        }
        return out;
    }

private:
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    void space(QByteArray& out) {
        if (below(12) == 0) {
            out += " \n\t\r"[below(4)];
        }
    }

    void escape_unit(QByteArray& out, std::uint32_t unit) {
        char text[8];
        std::snprintf(text, sizeof text, below(2) == 0 ? "\\u%04x" : "\\u%04X", unit);
        out += text;
    }

    void utf8(QByteArray& out, char32_t point) {
        const QString text = QString::fromUcs4(&point, 1);
        out += text.toUtf8();
    }

    void string(QByteArray& out) {
        out += '"';
        const std::uint32_t length = below(4) == 0 ? below(40) : below(6);
        for (std::uint32_t i = 0; i < length; ++i) {
            switch (below(10)) {
            case 0: out += '\\'; out += R"("\/bfnrt)"[below(8)]; break;             // two-character escapes
            case 1: escape_unit(out, below(0x21)); break;                           // controls and space
            case 2: escape_unit(out, 0xD800 + below(0x800)); break;                 // surrogates, often unpaired
            case 3: escape_unit(out, 0xD800 + below(0x400)); escape_unit(out, 0xDC00 + below(0x400)); break;
            case 4: escape_unit(out, below(0x10000)); break;
            case 5: utf8(out, 0x80 + below(0x780)); break;
            case 6: { const char32_t p = 0x800 + below(0xF800); utf8(out, (p >= 0xD800 && p < 0xE000) ? p + 0x800 : p); break; }
            case 7: utf8(out, 0x10000 + below(0x100000)); break;
            case 8: out += "\x7f/~ aZ09_-"[below(11)]; break;
            default: out += static_cast<char>('a' + below(26)); break;
            }
        }
        out += '"';
    }

    void digits(QByteArray& out, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            out += static_cast<char>('0' + below(10));
        }
    }

    void number(QByteArray& out) {
        static const char* const k_fixed[] = {
            "0", "-0", "-0.0", "9007199254740991", "9007199254740992", "9007199254740993", "-9007199254740993",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
            "4503599627370496.5", "1e21", "1e-7", "5e-324", "1.7976931348623157e308",
        };
        if (below(5) == 0) {
            out += k_fixed[below(sizeof k_fixed / sizeof *k_fixed)];
            return;
        }
        if (below(3) == 0) {
            out += '-';
        }
        if (below(4) == 0) {
            out += '0';
        } else {
            out += static_cast<char>('1' + below(9));
            digits(out, below(22));
        }
        if (below(2) == 0) {
            out += '.';
            digits(out, 1 + below(18));
        }
        if (below(3) == 0) {
            out += "eE"[below(2)];
            if (below(2) == 0) {
                out += "+-"[below(2)];
            }
            digits(out, 1 + below(2));
        }
    }

    void value(QByteArray& out, int depth) {
        switch (below(depth >= 4 ? 5 : 7)) {
        case 0: string(out); break;
        case 1: string(out); break;
        case 2: number(out); break;
        case 3: out += below(2) == 0 ? "true" : "false"; break;
        case 4: out += "null"; break;
        case 5: array(out, depth + 1); break;
        default: object(out, depth + 1); break;
        }
    }

    void array(QByteArray& out, int depth) {
        out += '[';
        const std::uint32_t size = below(5);
        for (std::uint32_t i = 0; i < size; ++i) {
            if (i != 0) {
                out += ',';
            }
            space(out);
            value(out, depth);
        }
        out += ']';
    }

    void object(QByteArray& out, int depth) {
        out += '{';
        const std::uint32_t size = below(6);
        for (std::uint32_t i = 0; i < size; ++i) {
            if (i != 0) {
                out += ',';
            }
            space(out);
            // Short names, so that duplicates and near-sorted orders occur.
            if (below(3) == 0) {
                string(out);
            } else {
                out += '"';
                out += static_cast<char>('a' + below(4));
                if (below(2) == 0) {
                    static const char* const k_tails[] = {"a", "B", "\xc3\xa9", "_", "\\u00e9"};
                    out += k_tails[below(5)];
                }
                out += '"';
            }
            out += ':';
            space(out);
            value(out, depth);
        }
        out += '}';
    }

    std::mt19937 random_;
};

TEST(Codecs, CompactJsonMatchesQtsWriterOnRandomDocuments) {
    JsonGenerator generator(20260611u);
    for (int i = 0; i < 4000 && !HasFailure(); ++i) {
        expect_compact_like_qt(generator.document());
    }
    // Generated in compact form already, so the canonical verdict also meets
    // true, not only false.
    JsonGenerator canonical(7u);
    for (int i = 0; i < 2000 && !HasFailure(); ++i) {
        expect_compact_like_qt(QJsonDocument::fromJson(canonical.document()).toJson(QJsonDocument::Compact));
    }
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
