#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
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

// ---- Identifiers and algorithm names ---------------------------------------
// Written into every manifest and protected metadata, and the manifest tag
// authenticates three of them: readers and writers take them from here alone.
inline constexpr std::string_view k_format_id = "jorvelfile-vault";
inline constexpr std::string_view k_package_id = "jorvelfile-verification-package";
inline constexpr std::string_view k_content_encryption_algorithm = "AES-256-GCM";
inline constexpr std::string_view k_chunk_nonce_scheme = "fixed-zero32-be64-index-v1";
inline constexpr std::string_view k_manifest_auth_algorithm = "HMAC-SHA-256";
inline constexpr std::string_view k_capture_format = "jorvelfile-verification-capture";

// File-key wraps: `file_key_wrap`.`key_source` and `algorithm`. The direct
// wrap names its source as its algorithm.
inline constexpr std::string_view k_direct_content_key = "direct-content-key";
inline constexpr std::string_view k_root_key_source = "root-key";
inline constexpr std::string_view k_scope_key_source = "scope-key";
inline constexpr std::string_view k_public_share_key_source = "public-share-key";
inline constexpr std::string_view k_vault_intake_source = "vault-intake";
inline constexpr std::string_view k_xchacha_wrap_algorithm = "XChaCha20-Poly1305-IETF";
inline constexpr std::string_view k_intake_wrap_algorithm = "ML-KEM-768+XChaCha20-Poly1305";
// Recognised only to be refused.
inline constexpr std::string_view k_sealed_box_wrap_algorithm = "Curve25519-SealedBox";

// Metadata keys: `metadata`.`key_source` is the direct source, this one, or
// the Vault Intake source.
inline constexpr std::string_view k_root_or_scope_key_source = "root-or-scope-key";

// `metadata`.`object_kind`: what the package holds. The metadata AAD binds
// it, so a reader accepts these two texts and nothing else.
inline constexpr std::string_view k_object_kind_file = "file";
inline constexpr std::string_view k_object_kind_directory = "directory";

// What an export key and an export vector manifest claim to verify, as their
// `verification_scope` states it: never the metadata or the source key wrap.
inline constexpr std::string_view k_export_verification_scope = "content-and-layout";

// ---- Document members --------------------------------------------------------
// The member names of the two JSON documents besides the manifest, named once
// for their readers and writers, each list in name order.

// The protected metadata inside the metadata envelope. Its member set is open:
// a reader looks at these and ignores any other.
inline constexpr std::string_view k_protected_chunk_nonce_scheme = "chunk_nonce_scheme";
inline constexpr std::string_view k_protected_format_id = "format_id";
inline constexpr std::string_view k_protected_format_version = "format_version";
inline constexpr std::string_view k_protected_legacy_file_base_nonce = "legacy_file_base_nonce_b64";
inline constexpr std::string_view k_protected_manifest_auth_algorithm = "manifest_auth_algorithm";
inline constexpr std::string_view k_protected_manifest_auth_tag = "manifest_auth_tag_b64";
inline constexpr std::string_view k_protected_metadata_schema_version = "metadata_schema_version";
inline constexpr std::string_view k_protected_name = "name";
inline constexpr std::string_view k_protected_object_uuid = "object_uuid";
inline constexpr std::string_view k_protected_plaintext_sha256 = "plaintext_sha256_hex";

// The capture manifest: exactly these eight members.
inline constexpr std::string_view k_capture_format_member = "capture_format";
inline constexpr std::string_view k_capture_version_member = "capture_version";
inline constexpr std::string_view k_capture_manifest_member = "manifest";
inline constexpr std::string_view k_capture_manifest_tag_member = "manifest_tag";
inline constexpr std::string_view k_capture_metadata_ciphertext_member = "metadata_ciphertext";
inline constexpr std::string_view k_capture_metadata_tag_member = "metadata_tag";
inline constexpr std::string_view k_capture_wrapped_key_ciphertext_member = "wrapped_file_key_ciphertext";
inline constexpr std::string_view k_capture_wrapped_key_tag_member = "wrapped_file_key_tag";

// ---- Versions ----------------------------------------------------------------
// `format_version` of the packages this engine writes, and the one format a
// reader accepts without the legacy opt-in; the manifest tag and the
// protected metadata carry it too, so it cannot be rewritten unnoticed.
inline constexpr std::uint64_t k_format_version = 1;
// Legacy format 0: no manifest tag, read only on explicit request.
inline constexpr std::uint64_t k_legacy_v0_format_version = 0;
// `package_version` of the container layout, the same for both formats.
inline constexpr std::uint64_t k_package_version = 1;
// `capture_version` of a capture manifest.
inline constexpr std::uint64_t k_capture_version = 1;
// The envelope values encryption writes for a new object: its first
// generation, under key version 1, with protected metadata of schema 1 (which
// the protected metadata repeats as `metadata_schema_version`). Readers only
// require them to be non-zero.
inline constexpr std::uint64_t k_new_object_generation = 1;
inline constexpr std::uint64_t k_new_object_key_version = 1;
inline constexpr std::uint64_t k_metadata_schema_version = 1;
// `metadata`.`aad_algorithm`: layout 1 binds the vault, parent, kind,
// generation and schema; layout 2 binds the object UUID as well, and is the
// one encryption writes. Only a legacy package may leave the object out.
inline constexpr std::uint64_t k_metadata_aad_v1 = 1;
inline constexpr std::uint64_t k_metadata_aad_v2 = 2;

// The largest integer a manifest, protected metadata or key file member may
// hold: 2^53-1, the largest that every JSON reader keeps exactly as a double.
inline constexpr std::uint64_t k_manifest_integer_maximum = 9007199254740991;
static_assert(k_manifest_integer_maximum == (std::uint64_t{1} << 53) - 1);

// `file_key_wrap`.`version` of each wrap algorithm. The sealed box's version
// is known only so that it is refused by name.
inline constexpr std::uint64_t k_direct_wrap_version = 0;
inline constexpr std::uint64_t k_xchacha_wrap_version = 1;
inline constexpr std::uint64_t k_sealed_box_wrap_version = 2;
inline constexpr std::uint64_t k_intake_wrap_version = 3;
// `metadata`.`wrap_algorithm` of a metadata key sealed to a Vault Intake
// recipient; a metadata key that is derived, not wrapped, has 0.
inline constexpr std::uint64_t k_intake_metadata_wrap_algorithm = 3;

// ---- Sizes -------------------------------------------------------------------
// Byte counts as int: the engine measures in Qt's signed sizes.
inline constexpr int k_aead_tag_bytes = 16;
inline constexpr int k_manifest_tag_bytes = 32;
inline constexpr int k_file_key_bytes = 32;
// AES-256-GCM nonces (chunks and the metadata envelope) and XChaCha20-Poly1305
// nonces (key wraps).
inline constexpr int k_aes_gcm_nonce_bytes = 12;
inline constexpr int k_xchacha_nonce_bytes = 24;
// ML-KEM-768 keys of a Vault Intake key file: the encapsulation key, and the
// decapsulation key or the 64-byte seed it is derived from.
inline constexpr int k_intake_public_key_bytes = 1184;
inline constexpr int k_intake_private_key_bytes = 2400;
inline constexpr int k_intake_seed_bytes = 64;
// A key sealed to a Vault Intake recipient: ML-KEM-768 ciphertext (1088),
// nonce (24), and the XChaCha20-Poly1305 wrap of the 32-byte key (48). A
// wrapped file key stores it without its last 16 bytes, which are its tag.
inline constexpr int k_intake_sealed_bytes = 1088 + k_xchacha_nonce_bytes + k_file_key_bytes + k_aead_tag_bytes;
inline constexpr int k_intake_wrapped_file_key_ciphertext_bytes = k_intake_sealed_bytes - k_aead_tag_bytes;
static_assert(k_intake_sealed_bytes == 1160 && k_intake_wrapped_file_key_ciphertext_bytes == 1144);

// A file-key wrap as written: its algorithm and version, whether it names a
// recipient key version (else that member is 0), the decoded size of its
// nonce (0: the nonce is empty), and the sizes of the two wrapped-file-key
// entries.
struct FileKeyWrapShape {
    std::string_view algorithm;
    std::uint64_t version;
    bool names_recipient_key_version;
    int nonce_bytes;
    int ciphertext_bytes;
    int tag_bytes;
};
// The direct content key is no wrap at all: nothing is stored.
inline constexpr FileKeyWrapShape k_direct_file_key_wrap{k_direct_content_key, k_direct_wrap_version, false, 0, 0, 0};
// The 32-byte file key under a root, scope or public share key.
inline constexpr FileKeyWrapShape k_xchacha_file_key_wrap{
    k_xchacha_wrap_algorithm, k_xchacha_wrap_version, false, k_xchacha_nonce_bytes, k_file_key_bytes, k_aead_tag_bytes};
// The file key sealed to a Vault Intake recipient; the seal carries its own
// nonce.
inline constexpr FileKeyWrapShape k_intake_file_key_wrap{
    k_intake_wrap_algorithm, k_intake_wrap_version, true, 0, k_intake_wrapped_file_key_ciphertext_bytes,
    k_aead_tag_bytes};
static_assert(k_intake_file_key_wrap.ciphertext_bytes + k_intake_file_key_wrap.tag_bytes == k_intake_sealed_bytes);

// ---- Package layout ----------------------------------------------------------
// The fixed entries, named once for the reader and both writers.
inline constexpr std::string_view k_manifest_entry = "jfv.json";
inline constexpr std::string_view k_metadata_ciphertext_entry = "metadata/ciphertext.bin";
inline constexpr std::string_view k_metadata_tag_entry = "metadata/tag.bin";
inline constexpr std::string_view k_wrapped_key_ciphertext_entry = "wrapped-file-key/ciphertext.bin";
inline constexpr std::string_view k_wrapped_key_tag_entry = "wrapped-file-key/tag.bin";
inline constexpr std::string_view k_manifest_tag_entry = "manifest/tag.bin";
// Chunk i: the prefix, i as 16 zero-padded decimal digits, the suffix.
inline constexpr std::string_view k_chunk_entry_prefix = "chunks/";
inline constexpr std::string_view k_chunk_entry_suffix = ".bin";
inline constexpr int k_chunk_index_digits = 16;
inline constexpr std::uint64_t k_maximum_chunk_count = 2147483647;

// Plaintext bytes in every chunk but the last: the standard size, which
// encryption writes; the size that fixtures use; and the large size that only
// legacy format 0 knows.
inline constexpr std::uint64_t k_chunk_plaintext_bytes = 33554432;
inline constexpr std::uint64_t k_fixture_chunk_plaintext_bytes = 1024;
inline constexpr std::uint64_t k_legacy_v0_large_chunk_plaintext_bytes = 134217728;

inline constexpr int k_manifest_maximum_bytes = 1048576;
inline constexpr int k_metadata_ciphertext_maximum_bytes = 262144;
inline constexpr int k_wrapped_key_ciphertext_maximum_bytes = 4096;

// A fixed entry and the most bytes a reader takes into memory for it.
struct FixedEntry {
    std::string_view name;
    int maximum_bytes;
};

// The fixed entries in layout order; the chunks stand between the fifth and
// the sixth. Every tag entry is taken up to 32 bytes, the largest tag; its
// exact size is the layout test's to judge.
inline constexpr FixedEntry k_fixed_entries[] = {
    {k_manifest_entry, k_manifest_maximum_bytes},
    {k_metadata_ciphertext_entry, k_metadata_ciphertext_maximum_bytes},
    {k_metadata_tag_entry, k_manifest_tag_bytes},
    {k_wrapped_key_ciphertext_entry, k_wrapped_key_ciphertext_maximum_bytes},
    {k_wrapped_key_tag_entry, k_manifest_tag_bytes},
    {k_manifest_tag_entry, k_manifest_tag_bytes},
};
inline constexpr std::size_t k_fixed_entry_count = 6;
// The fixed entries that come before the chunks.
inline constexpr std::size_t k_fixed_entries_before_chunks = 5;
static_assert(std::size(k_fixed_entries) == k_fixed_entry_count);

// ---- Container limits ----------------------------------------------------------
// The same four limits serve for reading and for writing packages.
inline constexpr std::uint64_t k_package_maximum_entries = 65535;
inline constexpr std::uint64_t k_package_maximum_name_bytes = 1024;
// A 128 MiB legacy chunk plus its 16-byte tag: the largest entry a package
// may hold.
inline constexpr std::uint64_t k_package_maximum_legacy_v0_chunk_entry_bytes =
    k_legacy_v0_large_chunk_plaintext_bytes + k_aead_tag_bytes;
inline constexpr std::uint64_t k_package_maximum_aggregate_bytes = std::uint64_t{1} << 52;
static_assert(k_package_maximum_legacy_v0_chunk_entry_bytes == 134217744);

// The largest package file: every entry at its largest, with its name in both
// headers. A larger file is refused before anything is copied.
inline constexpr std::uint64_t k_package_maximum_bytes =
    k_package_maximum_entries * (k_package_maximum_legacy_v0_chunk_entry_bytes + 2 * k_package_maximum_name_bytes);
static_assert(k_package_maximum_bytes == 8796094068720ULL);

} // namespace jorvel::vault::format_v1
