// The strict JSON readers' cursor: tokens, white space, objects with ordered
// members, strings and plain integers, in the forms Qt writes back unchanged.

#include "vault_json_cursor.h"

#include "vault_internal.h"

#include <cstdint>

namespace jf::verification {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// What a one-letter escape stands for; 0 for any other letter.
char escaped(char letter) {
    switch (letter) {
    case '"':
    case '\\': return letter;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
    }
}

// The code point as UTF-16 at `out`, beyond U+FFFF as a surrogate pair;
// returns the position past it.
QChar* put_utf16(QChar* out, char32_t point) {
    if (point > 0xffff) {
        *out++ = QChar::highSurrogate(point);
        *out++ = QChar::lowSurrogate(point);
    } else {
        *out++ = QChar(static_cast<char16_t>(point));
    }
    return out;
}

} // namespace

void JsonCursor::skip_space() {
    const qsizetype start = at_;
    while (at_ < bytes_.size() &&
           (bytes_[at_] == ' ' || bytes_[at_] == '\t' || bytes_[at_] == '\n' || bytes_[at_] == '\r')) {
        ++at_;
    }
    spaced_ = spaced_ || at_ != start;
}

char JsonCursor::next() {
    skip_space();
    return at_ < bytes_.size() ? bytes_[at_] : '\0';
}

bool JsonCursor::take(char c) {
    skip_space();
    if (at_ < bytes_.size() && bytes_[at_] == c) {
        ++at_;
        return true;
    }
    return false;
}

bool JsonCursor::at_end() {
    skip_space();
    return at_ == bytes_.size();
}

bool JsonCursor::member_name(const std::optional<QByteArrayView>& previous, QByteArrayView& name) {
    return plain_string(name) && (!previous || as_string_view(*previous) < as_string_view(name)) && take(':');
}

bool JsonCursor::plain_string(QByteArrayView& text) {
    if (!take('"')) {
        return false;
    }
    const qsizetype start = at_;
    while (at_ < bytes_.size()) {
        const auto c = static_cast<unsigned char>(bytes_[at_]);
        if (c == '"') {
            text = bytes_.sliced(start, at_ - start);
            ++at_;
            return true;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return false;
        }
        ++at_;
    }
    return false;
}

bool JsonCursor::plain_integer(double& value) {
    skip_space();
    const qsizetype start = at_;
    std::uint64_t n = 0;
    while (at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(bytes_[at_] - '0');
        ++at_;
        // No leading zero, and stopped before the value could overflow.
        if ((bytes_[start] == '0' && at_ - start > 1) || n > format::k_manifest_integer_maximum) {
            return false;
        }
    }
    value = static_cast<double>(n);
    return at_ > start;
}

bool JsonCursor::string(QString* text) {
    // A leading U+FEFF is dropped by Qt's reader only where no escape follows:
    // such a string is Qt's to read.
    if (!take('"') || bytes_.sliced(at_).startsWith("\xef\xbb\xbf")) {
        return false;
    }
    qsizetype end = at_;
    qsizetype units = 0;
    char32_t point = 0;
    bool closed = false;
    while (code_point(end, point, closed)) {
        units += point > 0xffff ? 2 : 1;
    }
    if (!closed) {
        return false;
    }
    if (text != nullptr) {
        *text = QString(units, Qt::Uninitialized);
        QChar* out = text->data();
        while (code_point(at_, point, closed)) {
            out = put_utf16(out, point);
        }
    }
    at_ = end + 1;
    return true;
}

bool JsonCursor::code_point(qsizetype& at, char32_t& point, bool& closed) const {
    closed = false;
    if (at >= bytes_.size()) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(bytes_[at]);
    if (lead == '"') {
        closed = true;
        return false;
    }
    if (lead == '\\') {
        return escape(at, point);
    }
    if (lead >= 0x80) {
        return utf8_sequence(at, point);
    }
    if (lead < 0x20) {
        return false;
    }
    point = lead;
    ++at;
    return true;
}

// A one-letter escape, or \u00XX in lower case for a control character but
// U+0000: what Qt's writer writes.
bool JsonCursor::escape(qsizetype& at, char32_t& point) const {
    if (at + 1 >= bytes_.size()) {
        return false;
    }
    const char letter = bytes_[at + 1];
    const char simple = escaped(letter);
    if (simple != 0) {
        point = static_cast<unsigned char>(simple);
        at += 2;
        return true;
    }
    if (letter != 'u' || at + 6 > bytes_.size() || bytes_[at + 2] != '0' || bytes_[at + 3] != '0') {
        return false;
    }
    const int high = hex_digit(bytes_[at + 4]);
    const int low = hex_digit(bytes_[at + 5]);
    if (high < 0 || low < 0 || high * 16 + low == 0 || high * 16 + low >= 0x20) {
        return false;
    }
    point = static_cast<char32_t>(high * 16 + low);
    at += 6;
    return true;
}

// UTF-8 in its shortest form, no surrogate, at most U+10FFFF.
bool JsonCursor::utf8_sequence(qsizetype& at, char32_t& point) const {
    const auto lead = static_cast<unsigned char>(bytes_[at]);
    int length = 0;
    char32_t minimum = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        minimum = 0x80;
        point = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        minimum = 0x800;
        point = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        minimum = 0x10000;
        point = lead & 0x07;
    } else {
        return false;
    }
    if (at + length > bytes_.size()) {
        return false;
    }
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes_[at + i]);
        if ((next & 0xc0) != 0x80) {
            return false;
        }
        point = (point << 6) | (next & 0x3f);
    }
    if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return false;
    }
    at += length;
    return true;
}

} // namespace jf::verification
