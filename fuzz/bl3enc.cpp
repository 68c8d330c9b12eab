// SPDX-License-Identifier: Apache-2.0
// --bl3enc on a fuzzed payload held in memory: the refusal of inputs that are signed or encrypted
// already, then the encryption itself. First byte: bit 0 set = with the AES key of the RSA-1024
// package (as --aeskey gives it), bit 1 set = --compress lz4; the rest is the payload. A payload
// is refused, or it comes out as an encrypted BL3x file whose control block carries the key and
// whose decryption gives the payload back (without a leading image header's sector, and through
// the LZ4C form when compressed).
#include <algorithm>
#include <cstring>

#include "util/fill_source.h"
#include "fuzz_support.h"
#include "commands/bl3_commands.h"
#include "format/bl3x_encrypted.h"
#include "util/le_bytes.h"

namespace {

const std::vector<uint8_t>& aes_key()
{
    static const std::vector<uint8_t> key = [] {
        const std::vector<uint8_t> pkg = zet_fuzz::read_bytes(zet_fuzz::fixture("packages/rsa1024.pkg"));
        if (pkg.size() != 6976) zet_fuzz::finding("the package fixture does not load");
        return std::vector<uint8_t>(pkg.end() - 32, pkg.end());
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool with_key = data[0] & 1, lz4 = data[0] & 2;
    // A copy of exactly the payload's size, so a read past it is caught.
    const std::vector<uint8_t> input(data + 1, data + size);
    zet_bl3_enc_request request;
    request.aes_key = with_key ? aes_key().data() : nullptr;
    request.compress_lz4 = lz4;
    request.name = "input";
    std::vector<uint8_t> out;
    if (zet_bl3_enc_check_input(zet_bulk_source(input), request.aes_key, "input") != 0) return 0;
    bool already = false;
    if (zet_bl3_encrypt(input, request, zet_run_fill_source(), out, &already) != 0) {
        if (!out.empty()) zet_fuzz::finding("a refused encryption handed back bytes");
        return 0;
    }
    if (already) zet_fuzz::finding("an encrypted BL3x file passed the refusal of --bl3enc");

    if (out.size() < 2 * ctrl_blk::size || out.size() % ctrl_blk::size) zet_fuzz::finding("not whole sectors");
    if (zet_ctrl_blk_check(out.data()) != 0) zet_fuzz::finding("the control block made does not pass its check");
    if (get_le32(out.data() + ctrl_blk::payload_len) != out.size() - ctrl_blk::size)
        zet_fuzz::finding("the payload length is not the file's");
    if (with_key && memcmp(out.data() + ctrl_blk::aes_record, aes_key().data(), aes_key().size()) != 0)
        zet_fuzz::finding("the AES key given is not the one used");

    std::vector<uint8_t> stored;
    if (zet_bl3_decrypt(out, stored) != 0) zet_fuzz::finding("the encrypted file does not decrypt");
    const size_t skip = input.size() >= 4 && zet_is_image_header(input.data()) ? image_header::sector : 0;
    const std::vector<uint8_t> payload(input.begin() + long(std::min(skip, input.size())), input.end());
    std::vector<uint8_t> plain;
    if (lz4) {
        if (zet_lz4c_decompress(stored.data(), stored.size(), plain) != 0)
            zet_fuzz::finding("the LZ4C form stored does not decompress");
    } else {
        plain.assign(stored.begin(), stored.begin() + long(std::min(stored.size(), payload.size())));
        if (!std::all_of(stored.begin() + long(plain.size()), stored.end(), [](uint8_t b) { return b == 0; }))
            zet_fuzz::finding("the padding is not zero");
    }
    if (plain != payload) zet_fuzz::finding("the decrypted payload is not the input");
    return 0;
}
