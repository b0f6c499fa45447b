// Encodings and JSON member rules, and the engine's SHA-256.

#include "engine_test_support.h"
#include "memory_scan.h"
#include "secret_cleanup.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <string_view>
#include <vector>

namespace jv = jf::verification;
using engine_test::k_bad_length;
using engine_test::k_not_canonical;
using jv::ErrorCategory;

namespace {

// Malformed JSON yields an empty object here rather than an error.
QJsonObject object_of(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// RFC 4648 section 10 vectors, in their unpadded url-safe form.
TEST(Codecs, Base64urlKnownAnswers) {
    // Each pair is checked in both directions. Decoding passes exact = false with length 0, and
    // the empty text maps to an empty array.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(jv::b64url(QByteArray(plain)), QString::fromLatin1(encoded));
        EXPECT_EQ(jv::b64url_decode(QString::fromLatin1(encoded), false, 0), QByteArray(plain));
    }
    // The url-safe alphabet: 0xfb 0xff encodes with '-' and '_'.
    EXPECT_EQ(jv::b64url(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
    // exact = true with length 2 asks for exactly two decoded bytes.
    EXPECT_EQ(jv::b64url_decode(QStringLiteral("-_8"), true, 2), QByteArray("\xfb\xff", 2));
}

TEST(Codecs, Base64urlDecodeRefusesEveryOtherForm) {
    // 43 characters carry 258 bits: 32 bytes and two spare bits that must be zero. All 'A' decodes
    // to 32 zero bytes.
    const QString zeros43(43, QLatin1Char('A'));
    EXPECT_EQ(jv::b64url_decode(zeros43, true, 32), QByteArray(32, '\0'));
    EXPECT_EQ(jv::b64url_decode(QString(), false, 0), QByteArray());

    // In the rows below, 'B' is value 1, so the last of the 43 characters sets a spare bit. 5
    // characters is 4k+1, which no byte count encodes. '+', '/', a space, é and an inner '=' lie
    // outside the unpadded url-safe alphabet, and Zm9v decodes to 3 bytes when 4 are asked for.
    const struct {
        QString text;
        bool exact;
        int length;
        const char* message;
    } cases[] = {
        {QString(), true, 32, k_bad_length},
        {QString(42, QLatin1Char('A')) + QLatin1Char('B'), true, 32, k_bad_length}, // spare bits set
        {zeros43 + QLatin1Char('='), true, 32, k_not_canonical},
        {QStringLiteral("AAAAA"), false, 0, k_bad_length}, // 4k+1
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
    // Each text goes to the package decoder and to the key decoder, both as text and as Latin-1
    // bytes. The key decoder reports every fault with one message and category.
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
    // Lengths 1 to 11 take the first length − 1 characters of a stem and end them with every
    // alphabet character and three outsiders, so each remainder modulo 4 meets every possible last
    // character.
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The fixed texts include a byte above 0x7f, an embedded NUL, a final line feed, padding, '+',
    // '/', a space, and the UTF-8 bytes of é. Latin-1 reads those UTF-8 bytes as two characters;
    // the literal is split so that "AA" is not read into the \xa9 escape.
    std::vector<QByteArray> texts = {"",
                                     "Zm9vYmE",
                                     "-_8",
                                     "Zm9\xe9",
                                     QByteArray("Zm9\0", 4),
                                     "Zm9v\n",
                                     "Zm9v=",
                                     "Zm+v",
                                     "Zm/v",
                                     "Zm v",
                                     "\xc3\xa9"
                                     "AA"};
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
        // -1 means no exact length is asked for, and 0 to 8 ask for that many bytes, so most texts
        // fail on length for some of them.
        for (const int length : {-1, 0, 1, 2, 5, 8}) {
            const engine_test::Failure as_text = engine_test::failure_of(
                [&] { (void)jv::key_b64url_decode(QString::fromLatin1(text), length >= 0, length); });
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
            // A length with no decoded size, such as 4k+1, can never be canonical.
            EXPECT_FALSE(text_canonical);
        }
    }
    // The size is three bytes per full group of four characters, plus 0, 1 or 2 for a remainder of
    // 0, 2 or 3. For example, 1579 = 394 * 4 + 3 gives 1182 + 2 = 1184, and a remainder of 1 gives
    // -1.
    EXPECT_EQ(jv::b64url_decoded_size(43), 32);
    EXPECT_EQ(jv::b64url_decoded_size(3200), 2400);
    EXPECT_EQ(jv::b64url_decoded_size(1579), 1184);
    EXPECT_EQ(jv::b64url_decoded_size(5), -1);
}

// No copy of a key's text or bytes outlives the decode but the bytes it
// returns: not the padded standard-alphabet text the text decoder decodes,
// not the re-encoding it compares, and not decoded bytes that were refused.
// Each key is fresh random bytes, so any copy the scan finds was made here.
TEST(Codecs, Base64urlDecodeLeavesNoCopyOfTheKey) {
    JFV_SKIP_MEMORY_SCAN_UNDER_ASAN();
    // Whole groups, so that a suffix makes the text wrong after the key.
    constexpr std::size_t k_key_bytes = 30;
    enum class Form { Text, KeyBytes };
    // A suffix of "AB" makes 42 characters whose last one sets spare bits, and "AAA!" adds a final
    // group holding '!'. The message is empty for the two rows that must decode.
    const struct {
        const char* name;
        Form form;
        const char* suffix;
        bool exact;
        int length;
        const char* message; // empty when the key decodes
        ErrorCategory category;
    } cases[] = {
        {"text", Form::Text, "", true, 30, "", ErrorCategory::PackageStructureInvalid},
        // The last character's spare bits are set: refused after decoding.
        {"text with spare bits", Form::Text, "AB", false, 0, k_bad_length, ErrorCategory::PackageStructureInvalid},
        {"text of another length", Form::Text, "", true, 32, k_bad_length, ErrorCategory::PackageStructureInvalid},
        {"key bytes", Form::KeyBytes, "", true, 30, "", ErrorCategory::InvalidInvocation},
        // The last group holds a character outside the alphabet: refused
        // once the key before it was decoded in place.
        {"key bytes outside the alphabet at the end", Form::KeyBytes, "AAA!", false, 0,
         "Key material is not canonical base64url.", ErrorCategory::InvalidInvocation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const jfv_test::MaskedSecret raw = jfv_test::MaskedSecret::random(k_key_bytes);
        const jfv_test::MaskedSecret padded = raw.base64();
        const jfv_test::MaskedSecret text = raw.base64url();
        // The scan looks for three patterns, in this order: the raw key bytes, their padded
        // standard base64, and their base64url text. found[i] lists the addresses where forms[i]
        // was seen.
        const jfv_test::MaskedSecret* const forms[] = {&raw, &padded, &text};
        QString as_text;
        QByteArray as_bytes;
        {
            // The input in a buffer sized once and wiped once copied.
            const std::string_view suffix(c.suffix);
            std::vector<char> clear;
            // Reserving the full size before appending means no reallocation leaves a stray copy
            // of the text in freed memory.
            clear.reserve(text.size() + suffix.size());
            text.append_clear_to(clear);
            clear.insert(clear.end(), suffix.begin(), suffix.end());
            const auto size = static_cast<qsizetype>(clear.size());
            if (c.form == Form::Text) {
                as_text = QString::fromLatin1(clear.data(), size);
            } else {
                as_bytes = QByteArray(clear.data(), size);
            }
            jfv_test::wipe(clear);
        }
        QByteArray decoded;
        // decoded stays empty when the decode throws, so a refused key leaves nothing to find
        // there.
        const engine_test::QuietFailure failure = engine_test::quiet_failure_of([&] {
            decoded = c.form == Form::Text ? jv::b64url_decode(as_text, c.exact, c.length)
                                           : jv::key_b64url_decode(as_bytes, c.exact, c.length);
        });
        // The input copies are wiped before the scan, so any copy found was left by the decoder. A
        // QString holds UTF-16, hence size * sizeof(QChar) bytes.
        if (!as_text.isEmpty()) {
            jv::secure_cleanse_memory(as_text.data(), static_cast<std::size_t>(as_text.size()) * sizeof(QChar));
        }
        jv::secure_cleanse(as_bytes);
        const std::vector<QStringList> found = jfv_test::find_in_writable_memory(forms);
        // The bytes returned are seen, and are the only copy.
        EXPECT_EQ(found[0].size(), *c.message == '\0' ? 1 : 0)
            << "decoded bytes at " << found[0].join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(found[1].join(QStringLiteral(", ")).toStdString(), "") << "padded text";
        EXPECT_EQ(found[2].join(QStringLiteral(", ")).toStdString(), "") << "text or its re-encoding";
        // The returned bytes are wiped only after the scan, which on success must have seen them
        // exactly once.
        jv::secure_cleanse(decoded);
        if (*c.message == '\0') {
            EXPECT_FALSE(failure.raised) << failure.message.data();
            EXPECT_EQ(decoded.size(), static_cast<qsizetype>(k_key_bytes));
        } else {
            EXPECT_QUIET_FAILURE(failure, c.category, c.message);
        }
    }
}

TEST(Codecs, UuidBytes) {
    // The smallest accepted version 4 text: version digit 4, variant digit 8, and every other
    // digit zero.
    const QByteArray expected = QByteArray::fromHex("00000000000040008000000000000000");
    EXPECT_EQ(jv::uuid_bytes(QStringLiteral("00000000-0000-4000-8000-000000000000")), expected);
    EXPECT_EQ(jv::uuid_bytes(QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f")),
              QByteArray::fromHex("0f1e2d3c4b5a4697a8b9cadbecfd0e1f"));
    // Refused here: uppercase hex, braces, version digit 1, variant digit c, the nil UUID, a
    // trailing line feed, no dashes, and the empty string. The key check refuses each with its own
    // category and message.
    const QString refused[] = {
        QStringLiteral("0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F"),
        QStringLiteral("{0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f}"),
        QStringLiteral("0f1e2d3c-4b5a-1697-a8b9-cadbecfd0e1f"), // version 1
        QStringLiteral("0f1e2d3c-4b5a-4697-c8b9-cadbecfd0e1f"), // variant c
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
        // In the dashed 36-character form, index 14 is the version digit and index 19 the variant
        // digit.
        EXPECT_EQ(uuid.at(14), QLatin1Char('4'));
        EXPECT_TRUE(QStringLiteral("89ab").contains(uuid.at(19)));
        EXPECT_EQ(jv::uuid_bytes(uuid).size(), 16);
    }
    EXPECT_EQ(jv::random_bytes(24).size(), 24);
    // Two 32-byte random draws are equal only with negligible chance.
    EXPECT_NE(jv::random_bytes(32), jv::random_bytes(32));
}

TEST(Codecs, ManifestIntegerRule) {
    // JSON numbers arrive as doubles, so 1.0 and -0 read as 1 and 0, and 2^53 − 1 is the largest
    // value accepted. 9007199254740993 parses to the same double as 2^53 and is refused with it.
    const QJsonObject object =
        object_of(R"({"zero":0,"one_point_zero":1.0,"minus_zero":-0,"max":9007199254740991,"minus_one":-1,"half":0.5,)"
                  R"("two53":9007199254740992,"two53_plus":9007199254740993,"string":"1","bool":true,"null":null,)"
                  R"("array":[1],"object":{},"big":1e300})");
    EXPECT_EQ(jv::integer(object, QStringLiteral("zero")), 0);
    EXPECT_EQ(jv::integer(object, QStringLiteral("one_point_zero")), 1);
    EXPECT_EQ(jv::integer(object, QStringLiteral("minus_zero")), 0);
    EXPECT_EQ(jv::integer(object, QStringLiteral("max")), 9007199254740991LL);
    // Negative, fractional, too large, non-number and absent members all give one message.
    for (const char* name :
         {"minus_one", "half", "two53", "two53_plus", "string", "bool", "null", "array", "object", "big", "absent"}) {
        SCOPED_TRACE(name);
        EXPECT_ENGINE_FAILURE(jv::integer(object, QString::fromLatin1(name)), ErrorCategory::PackageStructureInvalid,
                              "Manifest integer is invalid.");
    }
}

// Order does not matter and names are case-sensitive; a missing name or an extra one fails. An
// empty object matches an empty set.
TEST(Codecs, ExactKeys) {
    const QJsonObject object = object_of(R"({"a":1,"b":2})");
    EXPECT_TRUE(jv::exact_keys(object, {QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_FALSE(jv::exact_keys(object, {QStringLiteral("a")}));
    EXPECT_FALSE(jv::exact_keys(object, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_FALSE(jv::exact_keys(object, {QStringLiteral("A"), QStringLiteral("b")}));
    EXPECT_TRUE(jv::exact_keys(QJsonObject(), {}));
}

TEST(Codecs, QuoteJsonSpellsLikeTheCompactWriter) {
    // The literal is split after \x01 and \x7f so that the next letter is not read into the hex
    // escape.
    const QString text = QStringLiteral("q\"b\\t\tc\x01"
                                        "e\u00e9/\x7f"
                                        "n\nr\rb\bf\f");
    EXPECT_EQ(jv::quote_json(text), QStringLiteral("\"q\\\"b\\\\t\\tc\\u0001e\u00e9/\x7f"
                                                   "n\\nr\\rb\\bf\\f\""));
    EXPECT_EQ(jv::quote_json(QString()), QStringLiteral("\"\""));
    // The text is quoted as it stands, with no %1 substitution.
    EXPECT_EQ(jv::quote_json(QStringLiteral("fi%1le")), QStringLiteral("\"fi%1le\""));
}

TEST(Codecs, Array32WipesWhatItWasGiven) {
    namespace hooks = jv::secret_cleanup_test;
    QByteArray key(32, '\x5a');
    // The holder shares key's storage, so the wipe of the bytes moved into array32 must not reach
    // it.
    const QByteArray holder = key; // shared: the holder keeps its bytes
    hooks::reset_cleanse_counters();
    // array32 copies the 32 bytes out and wipes what it was given: one counted wipe of 32 bytes.
    const auto fixed = jv::array32(std::move(key));
    for (unsigned char b : fixed) {
        EXPECT_EQ(b, 0x5a);
    }
    EXPECT_EQ(hooks::cleanse_calls(), 1u);
    EXPECT_EQ(hooks::cleanse_bytes(), 32u);
    EXPECT_EQ(holder, QByteArray(32, '\x5a'));

    // Wrong sizes are refused, but the bytes given are still wiped, 31 or 33 of them, while the
    // shared copy stays intact.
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
    // Pieces of 9973 bytes make 100 full pieces and a last one of 2700 bytes. 9973 is not a
    // multiple of SHA-256's 64-byte block, so the updates straddle block boundaries.
    for (qsizetype offset = 0; offset < million.size(); offset += 9973) {
        pieces.update(million.mid(offset, 9973));
    }
    EXPECT_EQ(pieces.finish_hex(), expected);
    QBuffer buffer;
    buffer.setData(million);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    jv::Sha256 device;
    // The same digest must come from reading the data through a QIODevice as from feeding it piece
    // by piece.
    EXPECT_TRUE(device.update_from(buffer));
    EXPECT_EQ(device.finish_hex(), expected);
}

} // namespace
