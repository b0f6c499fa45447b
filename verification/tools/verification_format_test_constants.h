#pragma once

// The fixed statement of what export verification proves, attached to every
// export result and required verbatim in report results.

namespace jf::verification::contract {

inline constexpr char k_export_verification_result_json[] =
    R"({"checks":{"chunk_order_and_sizes":"verified","encrypted_chunks":"verified","freshness":"not_independently_verified","manifest_authentication":"verified","metadata":"not_verified","object_uuid_binding":"verified","package_key_pairing":"verified","source_key_wrap":"not_verified"},"verification_scope":"content-and-layout","verification_status":"Content and layout verified"})";

static_assert(sizeof(k_export_verification_result_json) == 375);

} // namespace jf::verification::contract
