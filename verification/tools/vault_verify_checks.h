#pragma once

// Private to the engine: the checks that format 1, legacy format 0 and export
// verification share. The tests return their verdict and each verifier raises
// its own message, since the three word the same failure apart.

#include "vault_internal.h"
#include "vault_protected_metadata.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace jf::verification {

class ChunkCipher;

// The object, vault and (when not empty) parent UUIDs must be canonical
// (`uuid_bytes`); returns the parent's text.
QString checked_parent_uuid(const QString& object_uuid, const Manifest::Metadata& metadata);

// `metadata`.`aad_algorithm` names one of the two metadata AAD layouts (1 or 2).
bool known_aad_algorithm(const Manifest::Metadata& metadata);

// `metadata`.`generation`, `key_version` and `schema_version` are not 0, and
// `object_kind` is "file" or "directory".
bool envelope_values_valid(const Manifest::Metadata& metadata);

// A Vault Intake key file fits `metadata`: a private key, the recipient key
// version of the metadata, and wrap algorithm 3.
bool intake_metadata_key_fits(const Manifest::Metadata& metadata, const KeyFile& key);

// The metadata key sealed in `metadata`.`wrapped_key` (canonical base64url of
// exactly 1160 bytes), unsealed with the key file's private key; the caller
// wipes it.
QByteArray intake_metadata_key(const Manifest::Metadata& metadata, const KeyFile& key);

// The protected metadata: the envelope entries opened under `metadata_key` and
// `nonce` with the metadata AAD of the package's UUIDs, `parent_uuid` and the
// envelope values of `metadata`, read into its record: by the strict reader
// when it is in the form encryption writes, else by Qt. The decrypted bytes
// are wiped on every way out; anything but a JSON object is not authentic.
ProtectedMetadata open_protected_metadata(const Loaded& loaded, const PackageInfo& package, const QString& parent_uuid,
                                          const Manifest::Metadata& metadata, const QByteArray& metadata_key,
                                          const QByteArray& nonce);

// Chunk file `index` opened for reading through the workspace, never through a
// symbolic link; -1 on failure.
int open_chunk(const Loaded& loaded, std::size_t index);

// Decrypts chunk `index`, whose `serialized` bytes are held in `buffer`, in
// place; only once its tag verified is its plaintext hashed and handed on,
// then wiped.
void decrypt_chunk(ChunkCipher& cipher, std::uint64_t index, QByteArray& buffer, std::size_t serialized,
                   Sha256& plaintext_hash, const OutputDescriptor* output);

} // namespace jf::verification
