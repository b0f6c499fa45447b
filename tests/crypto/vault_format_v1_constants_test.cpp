#include "vault_format_v1_constants.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace format = jorvel::vault::format_v1;

namespace {

// These bytes are mixed into every package's key derivation and authenticated
// data: a changed label silently invalidates every package ever written.
TEST(FormatLabels, ArePinned) {
    struct Label {
        std::string_view value;
        std::string_view expected;
        std::size_t width;
    };
    const Label labels[] = {
        {format::k_manifest_key_label, "jorvel-vault v1 manifest hmac key", 33},
        {format::k_metadata_key_label, "jorvel-vault v1 metadata key", 28},
        {format::k_manifest_tag_label, "jorvel-vault v1 manifest tag", 28},
        {format::k_chunk_label, "jorvel-vault v1 chunk", 21},
        {format::k_metadata_aad_v1_label, "jorvel-vault metadata v1", 24},
        {format::k_metadata_aad_v2_label, "jorvel-vault metadata v2", 24},
    };
    std::set<std::string_view> distinct;
    for (const Label& label : labels) {
        EXPECT_EQ(label.value, label.expected);
        EXPECT_EQ(label.value.size(), label.width) << label.expected;
        for (const char c : label.value) {
            EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << label.expected;  // printable ASCII, no terminator inside
        }
        distinct.insert(label.value);
    }
    EXPECT_EQ(distinct.size(), std::size(labels));
}

} // namespace
