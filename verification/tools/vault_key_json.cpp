// A key file's JSON: the strict reader of its canonical form, which reads key
// text in place, and Qt's parse and round trip for everything else.

#include "secret_cleanup.h"
#include "vault_internal.h"
#include "vault_json_cursor.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <string_view>

namespace jf::verification {

namespace {

// Deep enough for every key file (the deterministic object is the second
// level), far below the nesting Qt's parser allows.
constexpr int k_maximum_depth = 16;

// Reads the subset of JSON that Qt's compact writer writes back byte for byte
// for the object it holds: objects with members in strictly ascending order
// (so no duplicate, which Qt would drop), strings of printable ASCII without
// escapes, and non-negative integers in their plain form up to 2^53-1, which
// Qt keeps as integers and writes as digits. JSON's white space may stand
// between the tokens and around the object, as Qt's parser allows; the
// compact writer writes none, so a document that has any is read but not
// canonical. No byte order mark, nothing else after the object. Anything
// else is left to Qt.
class CanonicalReader {
public:
    CanonicalReader(QByteArrayView bytes, std::vector<KeyJson::Members>& objects) : cursor_(bytes), objects_(objects) {}

    bool document() {
        std::size_t root = 0;
        return object(1, root) && cursor_.at_end();
    }

    // Whether white space stood anywhere between the tokens read.
    bool spaced() const { return cursor_.spaced(); }

private:
    bool object(int depth, std::size_t& index) {
        if (depth > k_maximum_depth) {
            return false;
        }
        index = objects_.size();
        objects_.emplace_back();
        KeyJson::Members members;
        if (!cursor_.object([&](QByteArrayView name) {
                KeyJson::Member member{name, {}};
                if (!value(depth, member.value)) {
                    return false;
                }
                members.push_back(member);
                return true;
            })) {
            return false;
        }
        objects_[index] = std::move(members);
        return true;
    }

    bool value(int depth, KeyJson::Value& value) {
        const char c = cursor_.next();
        if (c == '"') {
            value.kind = KeyJson::Kind::String;
            return cursor_.plain_string(value.text);
        }
        if (c == '{') {
            value.kind = KeyJson::Kind::Object;
            return object(depth + 1, value.object);
        }
        value.kind = KeyJson::Kind::Number;
        return cursor_.plain_integer(value.number);
    }

    JsonCursor cursor_;
    std::vector<KeyJson::Members>& objects_;
};

} // namespace

KeyJson::~KeyJson() { secure_cleanse(arena_); }

KeyJson::Value KeyJson::value(const Members& object, std::string_view name) {
    const auto found = std::find_if(object.begin(), object.end(),
                                    [name](const Member& member) { return as_string_view(member.name) == name; });
    return found == object.end() ? Value{} : found->value;
}

std::optional<KeyJson> KeyJson::read_canonical(QByteArrayView bytes) {
    KeyJson json;
    CanonicalReader reader(bytes, json.objects_);
    if (!reader.document()) {
        return std::nullopt;
    }
    // Refused here with the words of Qt's round trip, which would drop the
    // white space and differ from the bytes: so the most common refusal, a
    // final line feed, never hands the key text to Qt's storage.
    if (reader.spaced()) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file must be canonical compact JSON."));
    }
    return json;
}

namespace {

// Qt's parse: the bytes must be one JSON object.
QJsonDocument parse_with_qt(const QByteArray& bytes) {
    QJsonParseError parse_error{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file is invalid."));
    }
    return document;
}

// Canonical means Qt's compact form of the document reproduces the bytes.
void require_compact_round_trip(const QJsonDocument& document, const QByteArray& bytes) {
    QByteArray compact = document.toJson(QJsonDocument::Compact);
    const ScopedByteArrayCleanse compact_guard(compact);
    if (compact != bytes) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file must be canonical compact JSON."));
    }
}

// A member's name, or its string value, held aside until the arena is sized.
struct HeldText {
    std::size_t object;
    std::size_t member;
    bool name;
    QString text;
};

// Appends the object, then each object nested in it, to `objects` with every
// member's kind and number, and holds its texts aside; returns its index.
std::size_t read_structure(const QJsonObject& object, std::vector<KeyJson::Members>& objects,
                           std::vector<HeldText>& texts) {
    const std::size_t index = objects.size();
    objects.emplace_back();
    // The checks read members in name order, as Qt text compares.
    QStringList names = object.keys();
    std::sort(names.begin(), names.end());
    KeyJson::Members members(static_cast<std::size_t>(names.size()));
    for (std::size_t i = 0; i < members.size(); ++i) {
        const QString& name = names.at(static_cast<qsizetype>(i));
        texts.push_back({index, i, true, name});
        const QJsonValue value = object.value(name);
        KeyJson::Value& converted = members[i].value;
        if (value.isString()) {
            converted.kind = KeyJson::Kind::String;
            texts.push_back({index, i, false, value.toString()});
        } else if (value.isDouble()) {
            converted.kind = KeyJson::Kind::Number;
            converted.number = value.toDouble();
        } else if (value.isObject()) {
            converted.kind = KeyJson::Kind::Object;
            converted.object = read_structure(value.toObject(), objects, texts);
        } else {
            converted.kind = KeyJson::Kind::Other;
        }
    }
    objects[index] = std::move(members);
    return index;
}

// Sizes the arena once for every text held aside, copies each into it and
// points its member at the copy.
void copy_texts_to_arena(std::vector<HeldText>& texts, std::vector<KeyJson::Members>& objects, QByteArray& arena) {
    qsizetype units = 0;
    for (const HeldText& text : texts) {
        units += text.text.size();
    }
    arena = QByteArray(units, Qt::Uninitialized);
    char* next = arena.data();
    for (HeldText& text : texts) {
        // One byte per UTF-16 unit, '?' beyond Latin-1, as toLatin1 gives.
        const qsizetype size = text.text.size();
        for (qsizetype i = 0; i < size; ++i) {
            const char16_t unit = text.text.at(i).unicode();
            next[i] = unit < 0x100 ? static_cast<char>(unit) : '?';
        }
        KeyJson::Member& member = objects[text.object][text.member];
        (text.name ? member.name : member.value.text) = QByteArrayView(next, size);
        next += size;
        // The text copy the document handed out for a value is wiped once
        // copied; member names are the format's own words.
        if (!text.name && size != 0) {
            secure_cleanse_memory(text.text.data(), static_cast<std::size_t>(size) * sizeof(QChar));
        }
    }
}

} // namespace

KeyJson KeyJson::read_with_qt(const QByteArray& bytes) {
    // What cannot be wiped here is Qt's own storage: the parsed document
    // holds each string as parsed (its 8-bit bytes when it is all ASCII, as
    // key text is, else UTF-16), its writer makes UTF-16 and UTF-8 copies of
    // each, and both free them, and every buffer they outgrew, without
    // overwriting. So a key file read here can leave copies of its text in
    // freed memory, never of its decoded bytes. Only what the strict reader
    // could not read comes here, and no valid key file is among it: Qt writes
    // every text a key file may hold as itself and every integer up to
    // 2^53-1 as its digits, so the strict reader takes each one, and refuses
    // itself one that is only laid out with white space. A file read here is
    // refused in the end; Qt only decides with which message.
    const QJsonDocument document = parse_with_qt(bytes);
    require_compact_round_trip(document, bytes);
    // The structure first, each text held aside: the arena is then sized
    // once, so no text is left behind in a buffer that was outgrown.
    KeyJson json;
    std::vector<HeldText> texts;
    (void)read_structure(document.object(), json.objects_, texts);
    copy_texts_to_arena(texts, json.objects_, json.arena_);
    return json;
}

} // namespace jf::verification
