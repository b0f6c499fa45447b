// The canonical manifest "jfv.json" and the package facts drawn from it.

#include "vault_internal.h"

#include <QJsonValue>

namespace jf::verification {

namespace {

// The one canonical text of a manifest; %N stands for the N-th value below.
constexpr char16_t k_template[] =
    u"{\"chunk_count\":%1,\"chunk_plaintext_size\":%2,\"content_encryption_algorithm\":%3,"
    u"\"file_key_wrap\":{\"algorithm\":%4,\"key_source\":%5,\"nonce\":%6,\"recipient_key_version\":%7,"
    u"\"version\":%8},\"format_id\":%9,\"format_version\":%10,\"metadata\":{\"aad_algorithm\":%11,"
    u"\"generation\":%12,\"key_source\":%13,\"key_version\":%14,\"nonce\":%15,\"object_kind\":%16,"
    u"\"parent_object_uuid\":%17,\"recipient_key_version\":%18,\"schema_version\":%19,\"vault_uuid\":%20,"
    u"\"wrap_algorithm\":%21,\"wrapped_key\":%22},\"object_uuid\":%23,\"package_id\":%24,"
    u"\"package_version\":%25,\"total_ciphertext_size\":%26,\"total_plaintext_size\":%27}";

enum class Holder { Top, Wrap, Metadata };
enum class Kind { Integer, String };

struct Slot {
    Holder holder;
    const char* name;
    Kind kind;
};

// Placeholder order: the first invalid integer in this order is reported.
constexpr Slot k_slots[27] = {
    {Holder::Top, "chunk_count", Kind::Integer},
    {Holder::Top, "chunk_plaintext_size", Kind::Integer},
    {Holder::Top, "content_encryption_algorithm", Kind::String},
    {Holder::Wrap, "algorithm", Kind::String},
    {Holder::Wrap, "key_source", Kind::String},
    {Holder::Wrap, "nonce", Kind::String},
    {Holder::Wrap, "recipient_key_version", Kind::Integer},
    {Holder::Wrap, "version", Kind::Integer},
    {Holder::Top, "format_id", Kind::String},
    {Holder::Top, "format_version", Kind::Integer},
    {Holder::Metadata, "aad_algorithm", Kind::Integer},
    {Holder::Metadata, "generation", Kind::Integer},
    {Holder::Metadata, "key_source", Kind::String},
    {Holder::Metadata, "key_version", Kind::Integer},
    {Holder::Metadata, "nonce", Kind::String},
    {Holder::Metadata, "object_kind", Kind::String},
    {Holder::Metadata, "parent_object_uuid", Kind::String},
    {Holder::Metadata, "recipient_key_version", Kind::Integer},
    {Holder::Metadata, "schema_version", Kind::Integer},
    {Holder::Metadata, "vault_uuid", Kind::String},
    {Holder::Metadata, "wrap_algorithm", Kind::Integer},
    {Holder::Metadata, "wrapped_key", Kind::String},
    {Holder::Top, "object_uuid", Kind::String},
    {Holder::Top, "package_id", Kind::String},
    {Holder::Top, "package_version", Kind::Integer},
    {Holder::Top, "total_ciphertext_size", Kind::Integer},
    {Holder::Top, "total_plaintext_size", Kind::Integer},
};

QStringList names_of(Holder holder) {
    QStringList names;
    for (const Slot& slot : k_slots) {
        if (slot.holder == holder) {
            names.append(QString::fromLatin1(slot.name));
        }
    }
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

QByteArray canonical_manifest(const QJsonObject& manifest) {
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

    QString values[27];
    for (int i = 0; i < 27; ++i) {
        const Slot& slot = k_slots[i];
        const QJsonObject& holder = slot.holder == Holder::Top    ? manifest
                                    : slot.holder == Holder::Wrap ? wrap
                                                                  : metadata;
        const QString name = QString::fromLatin1(slot.name);
        if (slot.kind == Kind::Integer) {
            values[i] = QString::number(integer(holder, name));
        } else {
            // Another JSON type reads as "" and so never matches stored bytes.
            values[i] = quote_json(holder.value(name).toString());
        }
    }
    return fill_template(values).toUtf8();
}

PackageInfo info(const QJsonObject& manifest) {
    PackageInfo result;
    result.object_uuid = manifest.value(QStringLiteral("object_uuid")).toString();
    result.vault_uuid =
        manifest.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("vault_uuid")).toString();
    result.chunk_count = static_cast<std::uint64_t>(integer(manifest, QStringLiteral("chunk_count")));
    result.total_plaintext_size = static_cast<std::uint64_t>(integer(manifest, QStringLiteral("total_plaintext_size")));
    result.total_ciphertext_size =
        static_cast<std::uint64_t>(integer(manifest, QStringLiteral("total_ciphertext_size")));
    // Kept whole: a manifest saying 2^32 must not pass for format 0.
    result.format_version = static_cast<std::uint64_t>(integer(manifest, QStringLiteral("format_version")));
    result.structural_manifest_authenticated = result.format_version != 0;
    return result;
}

} // namespace jf::verification
