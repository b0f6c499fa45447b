#include "crc32.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <random>
#include <vector>

namespace {

using namespace jorvel::jfv;

QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + 7) % 256);
    }
    return bytes;
}

// Values from the CRC catalogue's check input and from Python's zlib.crc32,
// an implementation independent of this one.
TEST(Crc32, KnownAnswers) {
    EXPECT_EQ(crc32(QByteArray()), 0u);
    EXPECT_EQ(crc32(QByteArray("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(QByteArray("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    EXPECT_EQ(crc32(QByteArray("xy")), 0x8FE62899u);
    EXPECT_EQ(crc32(QByteArray(1 << 20, '\0')), 0xA738EA1Cu);
    EXPECT_EQ(crc32(QByteArray(4096, '\xff')), 0xF154670Au);
    EXPECT_EQ(crc32(pattern(1000003)), 0xAAE54D7Bu);
}

// Every method must give the same register for every length, alignment and
// starting register: the fast paths fold in blocks of 64 and 16 bytes and
// hand the rest to the table, so the lengths around those edges matter.
TEST(Crc32, MethodsAgreeAtEveryLengthAndAlignment) {
    std::mt19937 random(20240501);
    std::vector<unsigned char> bytes(4096 + 64);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    for (const std::uint32_t start : {k_crc32_preset, 0u, 0x12345678u}) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            for (std::size_t length = 0; length <= 600; ++length) {
                const unsigned char* data = bytes.data() + offset;
                const std::uint32_t expected = crc32_update_bytewise(start, data, length);
                ASSERT_EQ(crc32_update_slicing_by_8(start, data, length), expected) << offset << " " << length;
                ASSERT_EQ(crc32_update_clmul(start, data, length), expected) << offset << " " << length;
                ASSERT_EQ(crc32_update(start, data, length), expected) << offset << " " << length;
            }
        }
    }
    const std::uint32_t whole = crc32_update_bytewise(k_crc32_preset, bytes.data(), bytes.size());
    EXPECT_EQ(crc32_update(k_crc32_preset, bytes.data(), bytes.size()), whole);
}

TEST(Crc32, StreamingInPiecesEqualsWhole) {
    const QByteArray data = pattern(300000);
    std::mt19937 random(7);
    std::uint32_t crc_register = k_crc32_preset;
    for (qsizetype at = 0; at < data.size();) {
        const qsizetype step = std::min<qsizetype>(data.size() - at, static_cast<qsizetype>(random() % 5000));
        crc_register = crc32_update(crc_register, data.constData() + at, static_cast<std::size_t>(step));
        at += step;
    }
    EXPECT_EQ(crc32_finish(crc_register), crc32(data));
    EXPECT_EQ(crc32_finish(crc_register), 0x730305B6u);
}

} // namespace
