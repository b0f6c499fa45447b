#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jorvel::vault::format_v1 {

// Integrity labels mixed into key derivation and authenticated data. Their
// bytes are part of the format: changing one invalidates every package ever
// written, so they are pinned by a test. Stored and used without terminator.
inline constexpr std::string_view k_manifest_key_label = "jorvel-vault v1 manifest hmac key";
inline constexpr std::string_view k_metadata_key_label = "jorvel-vault v1 metadata key";
inline constexpr std::string_view k_manifest_tag_label = "jorvel-vault v1 manifest tag";
inline constexpr std::string_view k_chunk_label = "jorvel-vault v1 chunk";
inline constexpr std::string_view k_metadata_aad_v1_label = "jorvel-vault metadata v1";
inline constexpr std::string_view k_metadata_aad_v2_label = "jorvel-vault metadata v2";

static_assert(k_manifest_key_label.size() == 33);
static_assert(k_metadata_key_label.size() == 28);
static_assert(k_manifest_tag_label.size() == 28);
static_assert(k_chunk_label.size() == 21);
static_assert(k_metadata_aad_v1_label.size() == 24);
static_assert(k_metadata_aad_v2_label.size() == 24);

// A 128 MiB legacy chunk plus its 16-byte tag: the largest entry a package
// may hold.
inline constexpr std::uint64_t k_package_maximum_legacy_v0_chunk_entry_bytes = 134217728ULL + 16ULL;

} // namespace jorvel::vault::format_v1
