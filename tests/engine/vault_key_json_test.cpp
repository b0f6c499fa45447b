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

// Whenever the strict reader accepts the bytes, Qt reads them as an object,
// writes them back unchanged and reads the same values.
::testing::AssertionResult accepted_only_as_qt_reproduces(const QByteArray& bytes, bool& accepted) {
    const std::optional<KeyJson> json = KeyJson::read_canonical(bytes);
    accepted = json.has_value();
    if (!accepted) {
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
    const struct {
        std::string json;
        bool accepted;
    } cases[] = {
        // Objects, names in byte order, nesting.
        {"{}", true},
        {R"({"":0})", true},
        {R"({"":0,"a":{}})", true},
        {R"({"A":1,"B":2,"_":3,"a":4,"b":5})", true},
        {R"({"a":1,"aa":2,"ab":3,"b":4})", true},
        {R"({"a":{"b":{"c":"d"}},"e":"f"})", true},
        {deep16, true},
        {deep17, false},
        {R"({"b":1,"a":2})", false},
        {R"({"a":1,"a":1})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        // Strings: printable ASCII as itself, the solidus unescaped.
        {R"({"a":""})", true},
        {"{\"a\":\" !#$%&'()*+,-./0123456789:;<=>?@AZ[]^_`az{|}~\"}", true},
        {R"({"a/b":"/"})", true},
        {R"({"a":"\u0041"})", false},
        {R"({"a":"\/"})", false},
        {R"({"a":"\""})", false},
        {R"({"a":"\\"})", false},
        {R"({"a":"\n"})", false},
        {"{\"a\":\"\t\"}", false},
        {"{\"a\":\"\x7f\"}", false},
        {"{\"a\":\"\xc3\xa9\"}", false},
        {"{\"\xc3\xa9\":1}", false},
        {std::string("{\"a\":\"x\0y\"}", 12), false},
        {R"({"a":"b)", false},
        // Integers in their plain form, up to 2^53-1.
        {R"({"a":0,"b":1,"c":1024,"d":9007199254740991})", true},
        {R"({"a":9007199254740992})", false},
        {R"({"a":18446744073709551616})", false},
        {R"({"a":-1})", false},
        {R"({"a":-0})", false},
        {R"({"a":01})", false},
        {R"({"a":00})", false},
        {R"({"a":1.0})", false},
        {R"({"a":1.5})", false},
        {R"({"a":1e2})", false},
        {R"({"a":1e+05})", false},
        {R"({"a":1E+05})", false},
        // Other values and other documents.
        {R"({"a":true})", false},
        {R"({"a":null})", false},
        {R"({"a":[]})", false},
        {"[]", false},
        {R"("a")", false},
        {"1", false},
        {"", false},
        // White space, byte order mark, anything after the object.
        {" {}", false},
        {"{} ", false},
        {"{}\n", false},
        {R"({"a" :1})", false},
        {R"({"a": 1})", false},
        {R"({"a":1 })", false},
        {R"({"a":1,})", false},
        {R"({,"a":1})", false},
        {"\xef\xbb\xbf{}", false},
        {R"({"a":1}})", false},
        {R"({"a":1}{})", false},
        {std::string("{}\0", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const QByteArray bytes(c.json.data(), static_cast<qsizetype>(c.json.size()));
        bool accepted = false;
        EXPECT_TRUE(accepted_only_as_qt_reproduces(bytes, accepted));
        EXPECT_EQ(accepted, c.accepted);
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
        if (!plain_ && below(4) == 0) {
            array(out, 0);
        } else {
            object(out, 0);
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
            out += ':';
            space(out);
            value(out, depth);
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
        bool accepted = false;
        EXPECT_TRUE(accepted_only_as_qt_reproduces(document, accepted)) << document.toStdString();
        EXPECT_TRUE(
            accepted_only_as_qt_reproduces(QJsonDocument::fromJson(document).toJson(QJsonDocument::Compact), accepted))
            << document.toStdString();
    }
    // Plain documents, once Qt has written them: sorted, without duplicates,
    // every one of them taken by the strict reader.
    JsonGenerator plain(7u, true);
    for (int i = 0; i < 4000 && !HasFailure(); ++i) {
        const QByteArray document = plain.document();
        const QByteArray written = QJsonDocument::fromJson(document).toJson(QJsonDocument::Compact);
        bool accepted = false;
        EXPECT_TRUE(accepted_only_as_qt_reproduces(document, accepted)) << document.toStdString();
        EXPECT_TRUE(accepted_only_as_qt_reproduces(written, accepted)) << written.toStdString();
        EXPECT_TRUE(accepted) << written.toStdString();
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
}

} // namespace
