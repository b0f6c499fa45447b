// A key file's JSON: the strict reader accepts only what Qt's compact writer
// writes back byte for byte, and reads from it the values Qt reads; what it
// refuses is left to Qt's parse, whose texts are copied the way the member
// checks read text.

#include "engine_test_support.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace jv = jf::verification;
using jv::KeyJson;

namespace {

QByteArray bytes_of(QByteArrayView view) { return QByteArray(view.data(), view.size()); }

// The strict reader's members equal Qt's parse of the same bytes: the same
// names in the same order, and the same kind and value of each.
::testing::AssertionResult same_members(const KeyJson& json, const KeyJson::Members& members,
                                        const QJsonObject& object) {
    const QStringList names = object.keys();
    if (static_cast<qsizetype>(members.size()) != names.size()) {
        return ::testing::AssertionFailure() << members.size() << " members, Qt has " << names.size();
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const QString& name = names.at(static_cast<qsizetype>(i));
        const KeyJson::Value& value = members[i].value;
        const QJsonValue qt = object.value(name);
        if (bytes_of(members[i].name) != name.toUtf8()) {
            return ::testing::AssertionFailure() << "member " << i << " is " << bytes_of(members[i].name).toStdString()
                                                 << ", Qt has " << name.toStdString();
        }
        switch (value.kind) {
        case KeyJson::Kind::String:
            if (!qt.isString() || qt.toString().toUtf8() != bytes_of(value.text)) {
                return ::testing::AssertionFailure() << name.toStdString() << ": not Qt's string";
            }
            break;
        case KeyJson::Kind::Number:
            if (!qt.isDouble() || qt.toDouble() != value.number ||
                qt.toInteger(-1) != static_cast<qint64>(value.number)) {
                return ::testing::AssertionFailure() << name.toStdString() << ": not Qt's number";
            }
            break;
        case KeyJson::Kind::Object: {
            if (!qt.isObject()) {
                return ::testing::AssertionFailure() << name.toStdString() << ": not an object for Qt";
            }
            const ::testing::AssertionResult nested = same_members(json, json.object(value), qt.toObject());
            if (!nested) {
                return nested;
            }
            break;
        }
        default: return ::testing::AssertionFailure() << name.toStdString() << ": a kind the strict reader never gives";
        }
    }
    return ::testing::AssertionSuccess();
}

// What the strict reader does with some bytes: reads them, refuses them with
// a message of its own, or leaves them to Qt's path.
enum class Decision { Accepted, Refused, Declined };

const char* name_of(Decision decision) {
    return decision == Decision::Accepted ? "accepted" : decision == Decision::Refused ? "refused" : "declined";
}

// Whenever the strict reader accepts the bytes, Qt reads them as an object,
// writes them back unchanged and reads the same values; whenever it refuses
// them, Qt's path refuses them with the same category and message.
::testing::AssertionResult decided_as_qt_decides(const QByteArray& bytes, Decision& decision) {
    std::optional<KeyJson> json;
    const engine_test::Failure refusal = engine_test::failure_of([&] {
        if (std::optional<KeyJson> read = KeyJson::read_canonical(bytes)) {
            json.emplace(std::move(*read));
        }
    });
    if (refusal.raised) {
        decision = Decision::Refused;
        const engine_test::Failure qt = engine_test::failure_of([&] { (void)KeyJson::read_with_qt(bytes); });
        if (!qt.raised || qt.message != refusal.message || qt.category != refusal.category) {
            return ::testing::AssertionFailure() << "refused with " << refusal.message << ", Qt's path gives "
                                                 << (qt.raised ? qt.message : std::string("a record"));
        }
        return ::testing::AssertionSuccess();
    }
    decision = json ? Decision::Accepted : Decision::Declined;
    if (!json) {
        return ::testing::AssertionSuccess();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return ::testing::AssertionFailure() << "accepted, but Qt reads no object";
    }
    const QByteArray written = document.toJson(QJsonDocument::Compact);
    if (written != bytes) {
        return ::testing::AssertionFailure() << "accepted, but Qt writes " << written.toStdString();
    }
    return same_members(*json, json->root(), document.object());
}

TEST(KeyJson, StrictReaderOnEdgeInputs) {
    std::string deep16;
    std::string deep17;
    for (int i = 0; i < 15; ++i) {
        deep16 += "{\"a\":";
    }
    deep16 += "{}" + std::string(15, '}');
    deep17 = "{\"a\":" + deep16 + "}";
    constexpr Decision A = Decision::Accepted;
    constexpr Decision R = Decision::Refused;
    constexpr Decision D = Decision::Declined;
    const struct {
        std::string json;
        Decision decision;
    } cases[] = {
        // Objects, names in byte order, nesting.
        {"{}", A},
        {R"({"":0})", A},
        {R"({"":0,"a":{}})", A},
        {R"({"A":1,"B":2,"_":3,"a":4,"b":5})", A},
        {R"({"a":1,"aa":2,"ab":3,"b":4})", A},
        {R"({"a":{"b":{"c":"d"}},"e":"f"})", A},
        {deep16, A},
        {deep17, D},
        {R"({"b":1,"a":2})", D},
        {R"({"a":1,"a":1})", D},
        {R"({"a":1,"a":2})", D},
        {R"({"a":{"b":1,"b":2}})", D},
        // Strings: printable ASCII as itself, the solidus unescaped.
        {R"({"a":""})", A},
        {"{\"a\":\" !#$%&'()*+,-./0123456789:;<=>?@AZ[]^_`az{|}~\"}", A},
        {R"({"a/b":"/"})", A},
        {R"({"a":"\u0041"})", D},
        {R"({"a":"\/"})", D},
        {R"({"a":"\""})", D},
        {R"({"a":"\\"})", D},
        {R"({"a":"\n"})", D},
        {"{\"a\":\"\t\"}", D},
        {"{\"a\":\"\x7f\"}", D},
        {"{\"a\":\"\xc3\xa9\"}", D},
        {"{\"\xc3\xa9\":1}", D},
        {"{\"a\":\"\xef\xbb\xbfx\"}", D},
        {"{\"\xef\xbb\xbfn\":1}", D},
        {std::string("{\"a\":\"x\0y\"}", 12), D},
        {R"({"a":"b)", D},
        // Integers in their plain form, up to 2^53-1.
        {R"({"a":0,"b":1,"c":1024,"d":9007199254740991})", A},
        {R"({"a":9007199254740992})", D},
        {R"({"a":18446744073709551616})", D},
        {R"({"a":-1})", D},
        {R"({"a":-0})", D},
        {R"({"a":01})", D},
        {R"({"a":00})", D},
        {R"({"a":1.0})", D},
        {R"({"a":1.5})", D},
        {R"({"a":1e2})", D},
        {R"({"a":1e+05})", D},
        {R"({"a":1E+05})", D},
        // Other values and other documents.
        {R"({"a":true})", D},
        {R"({"a":null})", D},
        {R"({"a":[]})", D},
        {"[]", D},
        {R"("a")", D},
        {"1", D},
        {"", D},
        // JSON white space around the object and between its tokens: read,
        // and refused as Qt's round trip refuses it.
        {" {}", R},
        {"{} ", R},
        {"{}\n", R},
        {"{}\r\n", R},
        {"{ }", R},
        {R"({"a" :1})", R},
        {R"({"a": 1})", R},
        {R"({"a":1 })", R},
        {R"({"a":1 ,"b":2})", R},
        {R"({"a":1, "b":2})", R},
        {"\t{\r\n\"a\"\t:\r{ } ,\n  \"b\" : \"c d\" }\n", R},
        {"{\"a\":{\"b\":\"c\"}\n}", R},
        // White space around what it cannot read is still Qt's to judge.
        {R"({ "b":1, "a":2 })", D},
        {R"({ "a":1.0 })", D},
        {"{\"a\":\"x\ny\"}", D},
        {" ", D},
        {"\n[]", D},
        // Other spacing, byte order mark, anything after the object.
        {"{}\f", D},
        {"{}\v", D},
        {"\xc2\xa0{}", D},
        {"{} x", D},
        {R"({"a":1,})", D},
        {R"({,"a":1})", D},
        {"\xef\xbb\xbf{}", D},
        {R"({"a":1}})", D},
        {R"({"a":1}{})", D},
        {std::string("{}\0", 3), D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const QByteArray bytes(c.json.data(), static_cast<qsizetype>(c.json.size()));
        Decision decision = Decision::Declined;
        EXPECT_TRUE(decided_as_qt_decides(bytes, decision));
        EXPECT_STREQ(name_of(decision), name_of(c.decision));
    }
}

// Random documents: nesting, strings of escapes, controls, non-ASCII, pairs
// and unpaired surrogates, numbers in every spelling; or, plain, only what
// the strict reader reads: objects, strings of printable ASCII without
// escapes and integers up to 2^53-1. A fixed seed keeps a failure
// reproducible.
class JsonGenerator {
public:
    JsonGenerator(std::uint32_t seed, bool plain) : random_(seed), plain_(plain) {}

    QByteArray document() {
        QByteArray out;
        space(out);
        if (!plain_ && below(4) == 0) {
            array(out, 0);
        } else {
            object(out, 0);
        }
        space(out);
        return out;
    }

    // `bytes` with JSON white space put between some of its tokens, at least
    // once; strings are left as they are (`bytes` has no escapes).
    QByteArray spread(const QByteArray& bytes) {
        QByteArray out;
        bool in_string = false;
        bool spaced = false;
        for (qsizetype i = 0; i <= bytes.size(); ++i) {
            const bool boundary = !in_string && (i == 0 || i == bytes.size() || std::strchr("{}:,", bytes[i - 1]) ||
                                                 std::strchr("{}:,\"", bytes[i]));
            if (boundary && (below(6) == 0 || (!spaced && i == bytes.size()))) {
                for (std::uint32_t n = 1 + below(3); n > 0; --n) {
                    out += " \n\t\r"[below(4)];
                }
                spaced = true;
            }
            if (i == bytes.size()) {
                break;
            }
            in_string = in_string != (bytes[i] == '"');
            out += bytes[i];
        }
        return out;
    }

private:
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    void space(QByteArray& out) {
        if (!plain_ && below(12) == 0) {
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
        for (std::uint32_t i = 0; plain_ && i < length; ++i) {
            // Printable ASCII but the quote and the backslash.
            const char c = static_cast<char>(0x20 + below(0x5f));
            out += c == '"' || c == '\\' ? '/' : c;
        }
        for (std::uint32_t i = 0; !plain_ && i < length; ++i) {
            switch (below(10)) {
            case 0:
                out += '\\';
                out += R"("\/bfnrt)"[below(8)];
                break;                                              // two-character escapes
            case 1: escape_unit(out, below(0x21)); break;           // controls and space
            case 2: escape_unit(out, 0xD800 + below(0x800)); break; // surrogates, often unpaired
            case 3:
                escape_unit(out, 0xD800 + below(0x400));
                escape_unit(out, 0xDC00 + below(0x400));
                break;
            case 4: escape_unit(out, below(0x10000)); break;
            case 5: utf8(out, 0x80 + below(0x780)); break;
            case 6: {
                const char32_t p = 0x800 + below(0xF800);
                utf8(out, (p >= 0xD800 && p < 0xE000) ? p + 0x800 : p);
                break;
            }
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
        if (plain_) {
            static const char* const k_plain[] = {"0", "9007199254740991", "4503599627370496", "1024"};
            if (below(5) == 0) {
                out += k_plain[below(4)];
            } else {
                out += static_cast<char>('1' + below(9));
                digits(out, below(15));
            }
            return;
        }
        static const char* const k_fixed[] = {
            "0",
            "-0",
            "-0.0",
            "9007199254740991",
            "9007199254740992",
            "9007199254740993",
            "-9007199254740993",
            "9223372036854775807",
            "9223372036854775808",
            "-9223372036854775808",
            "-9223372036854775809",
            "4503599627370496.5",
            "1e21",
            "1e-7",
            "5e-324",
            "1.7976931348623157e308",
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
        if (plain_) {
            const std::uint32_t kind = below(depth >= 4 ? 2 : 3);
            kind == 0 ? string(out) : kind == 1 ? number(out) : object(out, depth + 1);
            return;
        }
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
            space(out);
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
                    static const char* const k_tails[] = {"a", "B", "_", "\xc3\xa9", "\\u00e9"};
                    out += k_tails[below(plain_ ? 3 : 5)];
                }
                out += '"';
            }
            space(out);
            out += ':';
            space(out);
            value(out, depth);
            space(out);
        }
        out += '}';
    }

    std::mt19937 random_;
    bool plain_;
};

TEST(KeyJson, StrictReaderOnRandomDocuments) {
    JsonGenerator generator(20260611u, false);
    for (int i = 0; i < 4000 && !HasFailure(); ++i) {
        const QByteArray document = generator.document();
        Decision decision = Decision::Declined;
        EXPECT_TRUE(decided_as_qt_decides(document, decision)) << document.toStdString();
        EXPECT_TRUE(decided_as_qt_decides(QJsonDocument::fromJson(document).toJson(QJsonDocument::Compact), decision))
            << document.toStdString();
    }
    // Plain documents, once Qt has written them: sorted, without duplicates,
    // every one of them taken by the strict reader, and refused by it once
    // spread with white space.
    JsonGenerator plain(7u, true);
    for (int i = 0; i < 4000 && !HasFailure(); ++i) {
        const QByteArray document = plain.document();
        const QByteArray written = QJsonDocument::fromJson(document).toJson(QJsonDocument::Compact);
        Decision decision = Decision::Declined;
        EXPECT_TRUE(decided_as_qt_decides(document, decision)) << document.toStdString();
        EXPECT_TRUE(decided_as_qt_decides(written, decision)) << written.toStdString();
        EXPECT_EQ(decision, Decision::Accepted) << written.toStdString();
        const QByteArray spread = plain.spread(written);
        EXPECT_TRUE(decided_as_qt_decides(spread, decision)) << spread.toStdString();
        EXPECT_EQ(decision, Decision::Refused) << spread.toStdString();
    }
}

// Qt's path: a text is read as the checks read text, one byte per UTF-16
// unit and '?' beyond Latin-1, and members in Qt text order; what is not
// JSON or not canonical is refused with the loader's own words.
TEST(KeyJson, QtPathReadsTextAsTheChecksDo) {
    // Written by Qt, so canonical for it.
    const QByteArray bytes =
        QJsonDocument::fromJson(
            R"({"a":"\u00e9\u0141\ud83d\ude00x","b":{"d":1.5,"c":true},"\u00e9":-1,"\ud83d\ude00":[]})")
            .toJson(QJsonDocument::Compact);
    const KeyJson json = KeyJson::read_with_qt(bytes);
    const KeyJson::Members& root = json.root();
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(bytes_of(root[0].name), QByteArray("a"));
    EXPECT_EQ(root[0].value.kind, KeyJson::Kind::String);
    EXPECT_EQ(bytes_of(root[0].value.text), QByteArray("\xe9???x"));
    EXPECT_EQ(root[1].value.kind, KeyJson::Kind::Object);
    const KeyJson::Members& nested = json.object(root[1].value);
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(bytes_of(nested[0].name), QByteArray("c"));
    EXPECT_EQ(nested[0].value.kind, KeyJson::Kind::Other);
    EXPECT_EQ(nested[1].value.kind, KeyJson::Kind::Number);
    EXPECT_EQ(nested[1].value.number, 1.5);
    // U+00E9 sorts before the surrogate pair in UTF-16.
    EXPECT_EQ(bytes_of(root[2].name), QByteArray("\xe9"));
    EXPECT_EQ(root[2].value.number, -1.0);
    EXPECT_EQ(bytes_of(root[3].name), QByteArray("??"));
    EXPECT_EQ(root[3].value.kind, KeyJson::Kind::Other);
    EXPECT_EQ(KeyJson::value(root, "missing").kind, KeyJson::Kind::Missing);
    EXPECT_TRUE(KeyJson::value(root, "missing").text.isEmpty());
    EXPECT_TRUE(KeyJson::value(root, "b").text.isEmpty());

    EXPECT_ENGINE_FAILURE(KeyJson::read_with_qt("[]"), jv::ErrorCategory::InvalidInvocation, "Key file is invalid.");
    EXPECT_ENGINE_FAILURE(KeyJson::read_with_qt("{"), jv::ErrorCategory::InvalidInvocation, "Key file is invalid.");
    EXPECT_ENGINE_FAILURE(KeyJson::read_with_qt("{} "), jv::ErrorCategory::InvalidInvocation,
                          "Key file must be canonical compact JSON.");
    // Qt drops a raw U+FEFF that starts a string, so its text is never what
    // the bytes spell: the round trip refuses it.
    for (const char* bom_first : {"{\"a\":\"\xef\xbb\xbfx\"}", "{\"\xef\xbb\xbfn\":1}"}) {
        EXPECT_ENGINE_FAILURE(KeyJson::read_with_qt(bom_first), jv::ErrorCategory::InvalidInvocation,
                              "Key file must be canonical compact JSON.");
    }
}

} // namespace
