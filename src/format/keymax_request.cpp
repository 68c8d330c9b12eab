// SPDX-License-Identifier: Apache-2.0
// Making, reading and checking the request of an offline keymax signature, and putting the
// signature made elsewhere into the keymax.
#include "format/keymax_request.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>

#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "crypto/crypto.h"
#include "util/hex_text.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"

namespace {

// Where an unsigned keymax made by the signer holds what a request states, as file offsets: the
// image behind the 16 zero bytes, the key numbers in the verifier's form behind the signing key's
// record header and descriptor block, and the root matrix's record digests.
namespace unsigned_keymax {
// The offsets below all count from the start of the file, so each one inside the image has this
// front part added once.
constexpr size_t image = signed_image::front_size;
constexpr size_t image_size = keymax::image_size;
constexpr size_t signature = image + signed_image::header_size;
constexpr size_t key_index = image + offsetof(sig_image_hdr, key_index);
constexpr size_t key_numbers = image + signed_image::key_data_offset + key_data::desc_block_third_generation;
constexpr size_t root_matrix = keymax::signed_file_size - keymax::pair_size;
// This is the digest of the first root key record only. The digest of record i lies i times
// sizeof(key_record_hdr) further on, which is how the check reaches the others.
constexpr size_t first_digest = root_matrix + sizeof(keymax_hdr) + offsetof(key_record_hdr, body);
static_assert(key_numbers + verifier_key::size <= root_matrix);
}  // namespace unsigned_keymax

// The DER prefix of a SHA-256 DigestInfo: the verifier's tail without its zero separator.
constexpr size_t digestinfo_prefix = sizeof sha256_tail - 1;
// The prefix is 19 bytes, and 19 + 32 gives the 51 bytes that the digestinfo line carries.
static_assert(digestinfo_prefix + 32 == keymax_request::digestinfo_size);

// The parser uses this list twice: a key outside it is refused, and a key in it that the text
// lacks is refused too. A line added to the request's text therefore has to be named here as well,
// or the program could not read its own requests.
const char* const line_keys[] = {"format", "generation", "algorithm", "key-bits",  "key-index", "key-digest",
                                 "modulus", "exponent",  "digest",    "digestinfo", "keymax"};

std::string hex(const uint8_t* p, size_t n) { return zet_hex_lower(p, n); }

int hex_value(char c)
{
    // Both letter cases are read, though requests are written in lower case. Any other character
    // gives -1, which no digit can give.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whole bytes of hex digits, nothing else.
bool from_hex(std::string_view text, std::vector<uint8_t>& out)
{
    // An empty value is refused here, so a hex line holds at least one byte.
    if (text.empty() || text.size() % 2) return false;
    out.resize(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        // The test comes before the digits are joined because -1 must not reach the shift. On this
        // return `out` is already resized and partly filled, so a caller may use it only after
        // true.
        if (hi < 0 || lo < 0) return false;
        // For "a3", hi is 10 and lo is 3, which gives 10 * 16 + 3 = 163.
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// A small decimal number, digits only.
bool from_decimal(std::string_view text, int& out)
{
    // Five digits reach 99999 at most, so the sum below cannot overflow an int. Leading zeros
    // pass: "00003" reads as 3.
    if (text.empty() || text.size() > 5) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// The exponent as big-endian bytes without leading zeros. 65537 gives 01 00 01: the top byte is
// skipped, and the middle zero stays because a byte already stands before it. Zero still gives one
// byte, 00, since the hex reader takes no empty value.
std::vector<uint8_t> exponent_bytes(uint32_t e)
{
    std::vector<uint8_t> b;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!b.empty() || (e >> shift) & 0xFF || shift == 0) b.push_back(uint8_t(e >> shift));
    return b;
}

// SHA-256 of what the keymax signature covers: the image header, and the image from behind the
// signature to its end (the slot's unused bytes stay zero and are covered).
void signed_digest(std::span<const uint8_t> file, size_t key_length, uint8_t digest[32])
{
    const uint8_t* image = file.data() + unsigned_keymax::image;
    zet_sha256 sha;
    sha.update(image, signed_image::header_size);
    // The key_length bytes behind the header are where the signature goes. Leaving them out keeps
    // the digest the same before and after the signature is put in.
    sha.update(image + signed_image::header_size + key_length,
               unsigned_keymax::image_size - signed_image::header_size - key_length);
    sha.finish(digest);
}

}  // namespace

zet_keymax_request zet_keymax_request_of(std::span<const uint8_t> file, int generation)
{
    zet_keymax_request r;
    r.generation = generation;
    // The request keeps its own copy, so it does not depend on the caller's buffer afterwards. The
    // reads below use fixed offsets without a length test, so `file` must be a whole keymax.
    r.keymax.assign(file.begin(), file.end());
    const uint8_t* numbers = file.data() + unsigned_keymax::key_numbers;
    // A word count from a request's keymax is not trusted: one that would reach past the numbers
    // gives no modulus, and its key length then matches no request.
    const uint32_t words = get_le32(numbers + verifier_key::words);
    // The verifier's form counts 32-bit words: 64 words are a key of 256 bytes.
    r.key_length = 4 * size_t(words);
    r.key_index = file[unsigned_keymax::key_index];
    // The digest runs over the whole key block in the verifier's form, not over the modulus alone,
    // so a change to any other number in it changes the digest too.
    zet_sha256_digest(numbers, verifier_key::size, r.key_digest);
    if (words <= verifier_key::max_words)
        r.modulus.assign(numbers + verifier_key::modulus, numbers + verifier_key::modulus + r.key_length);
    // The verifier's form stores N least significant byte first, while the request states it
    // big-endian.
    std::reverse(r.modulus.begin(), r.modulus.end());
    r.exponent = get_le32(numbers + verifier_key::exponent);
    signed_digest(file, r.key_length, r.digest);
    return r;
}

// Used both to write the digestinfo line and to rebuild it when a request is read, so the two
// sides cannot drift apart.
std::vector<uint8_t> zet_keymax_request_digestinfo(const uint8_t digest[32])
{
    std::vector<uint8_t> info(keymax_request::digestinfo_size);
    for (size_t i = 0; i < digestinfo_prefix; ++i) info[i] = sha256_tail[1 + i];
    memcpy(info.data() + digestinfo_prefix, digest, 32);
    return info;
}

std::string zet_keymax_request_text(const zet_keymax_request& r)
{
    const std::vector<uint8_t> info = zet_keymax_request_digestinfo(r.digest);
    const std::vector<uint8_t> e = exponent_bytes(r.exponent);
    std::string t;
    t += "# A keymax to be signed with the root key below (PKCS#1 v1.5 over SHA-256). With the digest\n";
    t += "# in digest.bin: openssl pkeyutl -sign -inkey root.pem -pkeyopt digest:sha256 -in digest.bin -out sig.bin\n";
    t += "# or sign the DigestInfo with plain PKCS#1 v1.5 padding. Then, with this file and the signature:\n";
    // Generation 3 gives --keysig3 and generation 2 plain --keysig, so the command shown repeats
    // the word of the first step.
    t += std::string("# zet_encrypt_tqv --keysig") + (r.generation == 3 ? "3" : "") +
         " --request <this file> --signature sig.bin --output keymax.bin\n";
    t += std::string("format: ") + keymax_request::format + "\n";
    t += "generation: " + std::to_string(r.generation) + "\n";
    t += std::string("algorithm: ") + keymax_request::algorithm + "\n";
    t += "key-bits: " + std::to_string(8 * r.key_length) + "\n";
    // People count the root keys from 1, the struct from 0: index 0 is written as 1, and the
    // parser takes the 1 off again.
    t += "key-index: " + std::to_string(r.key_index + 1) + "\n";
    t += "key-digest: " + hex(r.key_digest, sizeof r.key_digest) + "\n";
    t += "modulus: " + hex(r.modulus.data(), r.modulus.size()) + "\n";
    t += "exponent: " + hex(e.data(), e.size()) + "\n";
    t += "digest: " + hex(r.digest, sizeof r.digest) + "\n";
    t += "digestinfo: " + hex(info.data(), info.size()) + "\n";
    t += "keymax: " + hex(r.keymax.data(), r.keymax.size()) + "\n";
    return t;
}

int zet_keymax_request_parse(std::string_view text, zet_keymax_request& out, std::string& what)
{
    auto refuse = [&what](std::string why) {
        what = std::move(why);
        return int(ZET_E_KEYREQ_FORM);
    };
    // The values are views into `text`, so nothing is copied until a field is decoded.
    std::map<std::string, std::string_view> lines;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t eol = text.find('\n', at);
        // Demanding the final newline catches a text cut off within its last line.
        if (eol == std::string_view::npos) return refuse("the last line does not end");
        const std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        ++number;
        // An empty line is not skipped like a comment: it has no colon and is refused below.
        if (!line.empty() && line[0] == '#') continue;
        const size_t colon = line.find(": ");
        const std::string key(line.substr(0, colon == std::string_view::npos ? 0 : colon));
        const auto known = [&key](const char* k) { return key == k; };
        if (colon == std::string_view::npos || std::none_of(std::begin(line_keys), std::end(line_keys), known))
            return refuse("line " + std::to_string(number) + " is no \"key: value\" line of a request");
        // emplace leaves an existing entry alone and reports it, so a repeated key is refused
        // instead of one value silently winning. The value is everything up to the newline, so a
        // trailing space or carriage return stays in it and fails the field's own test.
        if (!lines.emplace(key, line.substr(colon + 2)).second)
            return refuse("line " + std::to_string(number) + " repeats " + key);
    }
    // Once this loop has passed, the lookups with [] below find existing entries and add no empty
    // ones.
    for (const char* k : line_keys)
        if (!lines.count(k)) return refuse(std::string("no ") + k + " line");
    if (lines["format"] != keymax_request::format)
        return refuse("format is not " + std::string(keymax_request::format));
    if (lines["algorithm"] != keymax_request::algorithm)
        return refuse("algorithm is not " + std::string(keymax_request::algorithm));

    // The fields are gathered in a local request, and `out` is assigned only at the end, so a
    // refused text leaves the caller's request as it was.
    zet_keymax_request r;
    int bits = 0, index = 0;
    if (!from_decimal(lines["generation"], r.generation) || (r.generation != 2 && r.generation != 3))
        return refuse("generation is not 2 or 3");
    if (!from_decimal(lines["key-bits"], bits) || (bits != 1024 && bits != 2048 && bits != 4096))
        return refuse("key-bits is not 1024, 2048 or 4096");
    // 2048 bits become 256 bytes. This must be set before the modulus line is read, which is
    // measured against it.
    r.key_length = size_t(bits) / 8;
    if (!from_decimal(lines["key-index"], index) || index < 1 || index > int(keymax::records))
        return refuse("key-index is not 1 to 4");
    r.key_index = index - 1;
    std::vector<uint8_t> bytes;
    const struct {
        const char* key;
        uint8_t* into;
    } digests[] = {{"key-digest", r.key_digest}, {"digest", r.digest}};
    for (const auto& d : digests) {
        if (!from_hex(lines[d.key], bytes) || bytes.size() != 32)
            return refuse(std::string(d.key) + " is not 32 bytes of hex");
        memcpy(d.into, bytes.data(), 32);
    }
    if (!from_hex(lines["modulus"], r.modulus) || r.modulus.size() != r.key_length)
        return refuse("modulus is not " + std::to_string(r.key_length) + " bytes of hex");
    if (!from_hex(lines["exponent"], bytes) || bytes.size() > 4) return refuse("exponent is not 1 to 4 bytes of hex");
    // Big-endian bytes: 01 00 01 build up as 1, 256, 65537. Four bytes at most fit the 32 bits.
    for (uint8_t b : bytes) r.exponent = r.exponent << 8 | b;
    // The digest line has to be decoded by now, as the expected DigestInfo is built from it. A
    // digestinfo line that disagrees would have the signer sign something other than the digest.
    if (!from_hex(lines["digestinfo"], bytes) || bytes != zet_keymax_request_digestinfo(r.digest))
        return refuse("digestinfo is not the SHA-256 DigestInfo of the digest line");
    if (!from_hex(lines["keymax"], r.keymax) || r.keymax.size() != keymax::signed_file_size)
        return refuse("keymax is not " + std::to_string(keymax::signed_file_size) + " bytes of hex");
    out = std::move(r);
    return 0;
}

int zet_keymax_request_check(const zet_keymax_request& request, std::string& what)
{
    const std::span<const uint8_t> file(request.keymax);
    // A request need not come from the parser, and everything below reads at fixed offsets, so the
    // size is settled first.
    if (file.size() != keymax::signed_file_size) {
        what = "the request holds no keymax";
        return ZET_E_KEYREQ_FORM;
    }
    uint8_t digest[32];
    // The skipped range follows the key length the request states, which the parser limits to 128,
    // 256 or 512 bytes.
    signed_digest(file, request.key_length, digest);
    if (memcmp(digest, request.digest, sizeof digest) != 0) {
        what = "the digest line is not the digest of the keymax the request holds (" + hex(digest, sizeof digest) +
               "): one of them was changed";
        return ZET_E_KEYREQ_DIGEST;
    }
    // What the keymax says of its signing key, read where the signer put it.
    const zet_keymax_request held = zet_keymax_request_of(file, request.generation);
    // Index 2 lands two record headers behind the first digest. The index has to be 0 to 3, as the
    // parser ensures, to stay within the root matrix.
    const uint8_t* listed =
        file.data() + unsigned_keymax::first_digest + sizeof(key_record_hdr) * size_t(request.key_index);
    const char* differs = nullptr;
    // Only the first difference is named. The length comes first because keys of different lengths
    // differ in digest and modulus as well, and those would be the less telling message. The key
    // digest must match twice: the one computed from the carried key and the one listed in the
    // root matrix.
    if (held.key_length != request.key_length)
        differs = "key-bits";
    else if (held.key_index != request.key_index)
        differs = "key-index";
    else if (memcmp(held.key_digest, request.key_digest, 32) != 0 || memcmp(listed, request.key_digest, 32) != 0)
        differs = "key-digest";
    else if (held.modulus != request.modulus)
        differs = "modulus";
    else if (held.exponent != request.exponent)
        differs = "exponent";
    if (differs) {
        what = std::string("the ") + differs + " line is not that of the signing key the keymax holds and lists";
        return ZET_E_KEYREQ_KEY;
    }
    // The digest comparison cannot notice a signature already in place, since it skips those
    // key_length bytes, so the whole slot is tested for zero here.
    if (!std::all_of(file.begin() + long(unsigned_keymax::signature),
                     file.begin() + long(unsigned_keymax::signature + signed_image::sig_slot),
                     [](uint8_t b) { return b == 0; })) {
        what = "the keymax the request holds is signed already";
        return ZET_E_KEYREQ_FORM;
    }
    return 0;
}

int zet_keymax_request_sign(const zet_keymax_request& request, std::span<const uint8_t> signature,
                            std::vector<uint8_t>& signed_keymax, std::string& what)
{
    // rsa_verify() gets the signature as a bare pointer, so its length has to be tested before the
    // call.
    if (signature.size() != request.key_length) {
        what = "the signature is " + std::to_string(signature.size()) + " bytes, the signing key " +
               std::to_string(request.key_length) + " bytes long";
        return ZET_E_KEYREQ_SIG_LENGTH;
    }
    uint32_t ws[verifier_key::max_workspace_words];
    // The key comes from the keymax itself and the digest from the request. The result speaks for
    // this keymax only because zet_keymax_request_check() has tied the two together.
    if (!rsa_verify(request.keymax.data() + unsigned_keymax::key_numbers, signature.data(), request.digest, ws)) {
        what = "the signature does not verify over the request's digest with its key (another key signed, another "
               "digest, or a damaged signature)";
        return ZET_E_KEYREQ_SIG_VERIFY;
    }
    // `signed_keymax` is written only after the signature has verified, so a refused one leaves it
    // untouched.
    signed_keymax = request.keymax;
    // Only key_length bytes are replaced. With a key shorter than the slot, the rest stays zero,
    // as the signed digest requires.
    std::copy(signature.begin(), signature.end(), signed_keymax.begin() + long(unsigned_keymax::signature));
    return 0;
}
