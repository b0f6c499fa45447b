// The canonical manifest "jfv.json" and the package facts drawn from it.

#include "vault_internal.h"

#include <QJsonValue>

#include <type_traits>

namespace jf::verification {

namespace {

// The one canonical text of a manifest; %N stands for the N-th slot of
// for_each_slot.
constexpr char16_t k_template[] =
    u"{\"chunk_count\":%1,\"chunk_plaintext_size\":%2,\"content_encryption_algorithm\":%3,"
    u"\"file_key_wrap\":{\"algorithm\":%4,\"key_source\":%5,\"nonce\":%6,\"recipient_key_version\":%7,"
    u"\"version\":%8},\"format_id\":%9,\"format_version\":%10,\"metadata\":{\"aad_algorithm\":%11,"
    u"\"generation\":%12,\"key_source\":%13,\"key_version\":%14,\"nonce\":%15,\"object_kind\":%16,"
    u"\"parent_object_uuid\":%17,\"recipient_key_version\":%18,\"schema_version\":%19,\"vault_uuid\":%20,"
    u"\"wrap_algorithm\":%21,\"wrapped_key\":%22},\"object_uuid\":%23,\"package_id\":%24,"
    u"\"package_version\":%25,\"total_ciphertext_size\":%26,\"total_plaintext_size\":%27}";

enum class Holder { Top, Wrap, Metadata };

// The 27 slots in placeholder order, each with its holder, its member name and
// its field: the one list from which the member sets are drawn, a record is
// read and its text is written. `visit` takes a field of either kind. Reading
// goes in this order, so the first invalid integer in it is the one reported.
template <typename Record, typename Visit>
void for_each_slot(Record& manifest, Visit&& visit) {
    auto& wrap = manifest.file_key_wrap;
    auto& metadata = manifest.metadata;
    visit(Holder::Top, "chunk_count", manifest.chunk_count);
    visit(Holder::Top, "chunk_plaintext_size", manifest.chunk_plaintext_size);
    visit(Holder::Top, "content_encryption_algorithm", manifest.content_encryption_algorithm);
    visit(Holder::Wrap, "algorithm", wrap.algorithm);
    visit(Holder::Wrap, "key_source", wrap.key_source);
    visit(Holder::Wrap, "nonce", wrap.nonce);
    visit(Holder::Wrap, "recipient_key_version", wrap.recipient_key_version);
    visit(Holder::Wrap, "version", wrap.version);
    visit(Holder::Top, "format_id", manifest.format_id);
    visit(Holder::Top, "format_version", manifest.format_version);
    visit(Holder::Metadata, "aad_algorithm", metadata.aad_algorithm);
    visit(Holder::Metadata, "generation", metadata.generation);
    visit(Holder::Metadata, "key_source", metadata.key_source);
    visit(Holder::Metadata, "key_version", metadata.key_version);
    visit(Holder::Metadata, "nonce", metadata.nonce);
    visit(Holder::Metadata, "object_kind", metadata.object_kind);
    visit(Holder::Metadata, "parent_object_uuid", metadata.parent_object_uuid);
    visit(Holder::Metadata, "recipient_key_version", metadata.recipient_key_version);
    visit(Holder::Metadata, "schema_version", metadata.schema_version);
    visit(Holder::Metadata, "vault_uuid", metadata.vault_uuid);
    visit(Holder::Metadata, "wrap_algorithm", metadata.wrap_algorithm);
    visit(Holder::Metadata, "wrapped_key", metadata.wrapped_key);
    visit(Holder::Top, "object_uuid", manifest.object_uuid);
    visit(Holder::Top, "package_id", manifest.package_id);
    visit(Holder::Top, "package_version", manifest.package_version);
    visit(Holder::Top, "total_ciphertext_size", manifest.total_ciphertext_size);
    visit(Holder::Top, "total_plaintext_size", manifest.total_plaintext_size);
}

template <typename Field>
constexpr bool is_text = std::is_same_v<std::remove_cvref_t<Field>, QString>;

QStringList names_of(Holder holder) {
    QStringList names;
    Manifest none;
    for_each_slot(none, [&](Holder slot_holder, const char* name, const auto&) {
        if (slot_holder == holder) {
            names.append(QString::fromLatin1(name));
        }
    });
    if (holder == Holder::Top) {
        names.append(QStringLiteral("file_key_wrap"));
        names.append(QStringLiteral("metadata"));
    }
    return names;
}

// Fills every %N in one pass, so text inside an inserted value (a "%1" in a
// string member) is never taken for a placeholder.
QString fill_template(const QString (&values)[27]) {
    const QStringView pattern(k_template);
    QString result;
    qsizetype reserve = pattern.size();
    for (const QString& value : values) {
        reserve += value.size();
    }
    result.reserve(reserve);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != u'%') {
            result.append(pattern[i]);
            continue;
        }
        int index = 0;
        qsizetype j = i + 1;
        while (j < pattern.size() && pattern[j] >= u'0' && pattern[j] <= u'9') {
            index = index * 10 + (pattern[j].unicode() - u'0');
            ++j;
        }
        result.append(values[index - 1]);
        i = j - 1;
    }
    return result;
}

} // namespace

CanonicalManifest canonical_manifest(const QJsonObject& manifest) {
    static const QStringList k_top = names_of(Holder::Top);
    static const QStringList k_wrap = names_of(Holder::Wrap);
    static const QStringList k_metadata = names_of(Holder::Metadata);

    if (!exact_keys(manifest, k_top)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("jfv.json has unknown or missing fields."));
    }
    // A member that is not an object reads as an empty one and so fails here.
    const QJsonObject wrap = manifest.value(QStringLiteral("file_key_wrap")).toObject();
    const QJsonObject metadata = manifest.value(QStringLiteral("metadata")).toObject();
    if (!exact_keys(wrap, k_wrap) || !exact_keys(metadata, k_metadata)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("jfv.json nested fields are invalid."));
    }

    CanonicalManifest result;
    for_each_slot(result.manifest, [&](Holder holder, const char* name, auto& field) {
        const QJsonObject& source = holder == Holder::Top ? manifest : holder == Holder::Wrap ? wrap : metadata;
        const QString member = QString::fromLatin1(name);
        if constexpr (is_text<decltype(field)>) {
            // Another JSON type reads as "" and so never matches stored bytes.
            field = source.value(member).toString();
        } else {
            field = static_cast<std::uint64_t>(integer(source, member));
        }
    });
    result.text = canonical_text(result.manifest);
    return result;
}

QByteArray canonical_text(const Manifest& manifest) {
    QString values[27];
    int next = 0;
    for_each_slot(manifest, [&](Holder, const char*, const auto& field) {
        if constexpr (is_text<decltype(field)>) {
            values[next++] = quote_json(field);
        } else {
            if (field > format::k_manifest_integer_maximum) {
                fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest integer is invalid."));
            }
            values[next++] = QString::number(field);
        }
    });
    return fill_template(values).toUtf8();
}

PackageInfo info(const Manifest& manifest) {
    PackageInfo result;
    result.object_uuid = manifest.object_uuid;
    result.vault_uuid = manifest.metadata.vault_uuid;
    result.chunk_count = manifest.chunk_count;
    result.total_plaintext_size = manifest.total_plaintext_size;
    result.total_ciphertext_size = manifest.total_ciphertext_size;
    // Kept whole: a manifest saying 2^32 must not pass for format 0.
    result.format_version = manifest.format_version;
    result.structural_manifest_authenticated = result.format_version != format::k_legacy_v0_format_version;
    return result;
}

} // namespace jf::verification
