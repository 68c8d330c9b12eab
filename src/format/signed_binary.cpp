// SPDX-License-Identifier: Apache-2.0
// Signed binaries: sealed from a stream behind the key digest, checked with the package's public
// key, and described.
#include "format/key_package.h"
#include "format/signed_binary.h"

#include <cstring>
#include <vector>

#include "format/boot_loader_check.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "util/le_bytes.h"
#include "verify/verify_errors.h"

int zet_signed_binary_parse(std::span<const uint8_t> file, zet_signed_binary_view& view)
{
    view = zet_signed_binary_view();
    if (file.size() < signed_binary::min_size) return ZET_E_ART_SHORT;
    view.key_digest = file.subspan(signed_binary::key_digest, signed_binary::key_digest_size);
    view.sealed = file.subspan(signed_binary::sealed, file.size() - signed_binary::sealed - upgrade_sig_blk::size);
    view.upgrade = file.last(upgrade_sig_blk::size);
    return 0;
}

int zet_signed_binary_build_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg,
                                   zet_fill_source& fill, zet_bulk_sink& out, const zet_reporter& reporter)
{
    const long long start = out.position();
    uint8_t key_digest[signed_binary::key_digest_size] = {};
    if (int ret = out.write(key_digest, sizeof key_digest)) return ret;
    const zet_signer signer = pkg.signer();
    zet_bl3_seal_request request;
    request.signer = &signer;
    request.key_record_source = pkg.bytes;
    request.name = name;
    if (int ret = zet_seal_payload_stream(in, request, fill, out, key_digest, nullptr, reporter)) return ret;
    return out.patch(start + (long long)signed_binary::key_digest, key_digest, sizeof key_digest);
}

int zet_binsig_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    result.kind = "signed binary";
    if (!zet_artefact_package_parts(result, keys))
        return result.first_failure();
    zet_signed_binary_view v;
    if (zet_signed_binary_parse(file, v) != 0 || v.sealed.size() < signed_binary::min_sealed) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    uint8_t digest[32];
    zet_sealed_key_digest(keys.user_key, digest);
    if (!result.add("key digest", std::memcmp(digest, v.key_digest.data(), v.key_digest.size()) == 0 ? 0 : ZET_E_ART_KEY_DIGEST))
        return result.first_failure();
    std::vector<uint8_t> d(v.sealed.begin(), v.sealed.end());
    uint8_t blk[ctrl_blk::size];
    int check = -1;
    if (!result.add("control block", zet_sealed_file_open(keys.user_key, d.data(), d.size(), blk, check)))
        return result.first_failure();
    if (!result.add("size",
              uint64_t(get_le32(blk + ctrl_blk::payload_len)) + ctrl_blk::size == d.size() ? 0 : ZET_E_ART_SIZE))
        return result.first_failure();
    result.add("upgrade signature", zet_upgrade_sig_at_end(file, keys.keymax, keys.user_key, keys.aes));
    return result.first_failure();
}

bool zet_signed_binary_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    zet_signed_binary_view v;
    if (!keys.user_key || keys.keymax.empty() || zet_signed_binary_parse(file, v) != 0) return false;
    uint8_t digest[32];
    zet_sealed_key_digest(keys.user_key, digest);
    if (memcmp(digest, v.key_digest.data(), v.key_digest.size()) != 0) return false;
    r.kind = "signed-binary";
    r.generation = 2;
    r.part("key digest", signed_binary::key_digest, signed_binary::key_digest_size);
    r.part("control block", signed_binary::sealed, ctrl_blk::size, true);
    r.part("payload", signed_binary::sealed + ctrl_blk::size, v.sealed.size() - ctrl_blk::size, true);
    r.part("upgrade signature", file.size() - upgrade_sig_blk::size, upgrade_sig_blk::size);
    zet_artefact_result result;
    zet_binsig_check(file, zet_artefact_keys_of(keys), result);
    zet_info_artefact_checks(r, result, "");
    zet_info_signer_if_passed(r, result, "control block", keys);
    // The control block, opened with the package's key, records the payload's length and digest.
    std::vector<uint8_t> body(v.sealed.begin(), v.sealed.end());
    uint8_t blk[ctrl_blk::size];
    int check = -1;
    zet_sealed_file_open(keys.user_key, body.data(), body.size(), blk, check);
    if (check == 0) {
        r.number("payload_length", get_le32(blk + ctrl_blk::payload_len));
        r.field("payload_digest", zet_info_hex(blk + ctrl_blk::digest, 32));
    }
    return true;
}
