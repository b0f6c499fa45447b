#pragma once

// Private to the engine: the cursor both strict JSON readers, the key file's
// and the protected metadata's, read their bytes with.

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace jf::verification {

// A cursor over the bytes of one JSON document that reads only forms Qt's
// compact writer writes back unchanged and Qt's reader reads as they are
// spelt; each reader says which of them its document may hold. A read is
// false where the bytes are not of its form, and the position is then of no
// further use. Each token read first skips JSON's white space (space, tab,
// line feed, carriage return: exactly what Qt's parser skips), and the
// cursor notes that it did.
class JsonCursor {
public:
    explicit JsonCursor(QByteArrayView bytes) : bytes_(bytes) {}

    // The first byte of the next token, left unread; 0 at the end.
    char next();
    // The next token is `c`: taken.
    bool take(char c);
    // Nothing but white space is left.
    bool at_end();
    // Whether white space stood anywhere between the tokens read or around
    // them.
    bool spaced() const { return spaced_; }

    // An object, braces included: its members in strictly ascending byte
    // order of their names (so no duplicate, of which Qt keeps the last),
    // each name a plain string; `read_value(name)` reads each member's value.
    template <typename ReadValue>
    bool object(ReadValue&& read_value) {
        if (!take('{')) {
            return false;
        }
        if (take('}')) {
            return true;
        }
        std::optional<QByteArrayView> previous;
        do {
            QByteArrayView name;
            if (!member_name(previous, name) || !read_value(name)) {
                return false;
            }
            previous = name;
        } while (take(','));
        return take('}');
    }

    // A string of printable ASCII without escapes; `text` is a view of it in
    // the bytes, quotes left out.
    bool plain_string(QByteArrayView& text);
    // Digits without a leading zero, at most 2^53-1.
    bool plain_integer(double& value);
    // A string as Qt's writer spells one: valid UTF-8 with no escape but
    // \" \\ \b \f \n \r \t and \u00XX in lower case for the other control
    // characters but U+0000, that does not start with U+FEFF (which Qt's
    // reader drops there unless an escape follows). Decoded into `text`
    // unless it is null: measured first, so its storage is allocated once at
    // its final size and no part of the text is left in a buffer it outgrew.
    bool string(QString* text);

private:
    void skip_space();
    // A member name after `previous` (any name when there is none), and its
    // colon.
    bool member_name(const std::optional<QByteArrayView>& previous, QByteArrayView& name);
    // One code point of a string body at `at`, advancing past it: false at
    // the closing quote (`closed` then true, `at` on it) or at anything
    // outside the form.
    bool code_point(qsizetype& at, char32_t& point, bool& closed) const;
    // The escape whose backslash is at `at`.
    bool escape(qsizetype& at, char32_t& point) const;
    // The UTF-8 sequence of two to four bytes at `at`.
    bool utf8_sequence(qsizetype& at, char32_t& point) const;

    QByteArrayView bytes_;
    qsizetype at_ = 0;
    bool spaced_ = false;
};

} // namespace jf::verification
