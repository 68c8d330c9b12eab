// SPDX-License-Identifier: Apache-2.0
#include "format/key_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "format/key_record.h"
#include "format/standard_key_file.h"
#include "keys/external_signer.h"
#include "keys/key_passphrase.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/text_printf.h"
#include "util/time_stamp.h"

namespace {

// Converts RSA keys between mbedtls numbers and their file forms: the program's PEM text, a
// public-key PEM, binary files of fixed-size number slots, and a hexadecimal listing. The build
// functions fill slots or DER from a key and pad with bytes from a fill source; Encrypt and
// Decrypt are plain Base64 coding and carry the PEM bodies. In the other direction
// zet_key_file_describe first recognises a file's form, by size and then by its leading text, and
// hands it to the matching describer, which loads the key, fingerprints it and tests it into a
// report. Writers and recognisers depend on each other: the shared filler block and the "N = "
// opening are what the recognisers look for.
constexpr uint8_t der_sequence = 0x30;
constexpr uint8_t der_integer = 0x02;
constexpr uint8_t der_long_1 = 0x81;  // one length byte follows
constexpr uint8_t der_long_2 = 0x82;  // two length bytes follow

// The INTEGER header for the widths the key form knows, its length in DER's shortest form; `pad`
// adds the leading zero byte, which E never has.
bool integer_header(size_t width, bool pad, std::vector<uint8_t>& der)
{
    // zet_pem_load_key_bytes tells integers apart by these same widths, so a width added here
    // needs a matching branch there. Anything else is refused before a byte is appended to der.
    if (width != pem_key::e_width && width != 64 && width != 128 && width != 256 && width != 512) return false;
    if (width == pem_key::e_width && pad) return false;
    const size_t content = width + (pad ? 1 : 0);
    der.push_back(der_integer);
    // The pad byte counts towards the length. A 64-byte number becomes 02 40, or 02 41 00 with
    // padding; 128 bytes give 02 81 80 or 02 81 81 00; 256 bytes give 02 82 01 00 or 02 82 01 01
    // 00.
    if (content >= 0x100) {
        der.push_back(der_long_2);
        der.push_back(uint8_t(content >> 8));
    } else if (content >= 0x80) {
        der.push_back(der_long_1);
    }
    der.push_back(uint8_t(content));
    if (pad) der.push_back(0x00);
    return true;
}

// The next line of the text the way a line reader with a read_line_max buffer hands it out:
// through its newline or read_line_max characters, whichever comes first; the line ends at an
// embedded zero byte.
bool next_line(std::span<const uint8_t> text, size_t& at, std::string& line)
{
    if (at >= text.size()) return false;
    size_t end = at;
    // A line longer than read_line_max comes out in several pieces. Inside a Base64 block this
    // does no harm, because the loader joins the pieces again.
    while (end < text.size() && end - at < pem_key::read_line_max) {
        if (text[end++] == '\n') break;
    }
    line.assign(reinterpret_cast<const char*>(text.data() + at), end - at);
    at = end;
    // Cutting at the zero byte comes before the newline is stripped, so a line with an embedded
    // zero also loses its line end here. The read position has already moved past the whole line.
    line.resize(strlen(line.c_str()));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

const char base64_map[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character's place in the alphabet, -1 for any other (the terminator included).
int value_of(char c)
{
    // strchr also matches the terminating zero of the alphabet, which would give the value 64, so
    // a zero character is turned away before the search.
    const char* p = c ? strchr(base64_map, c) : nullptr;
    return p ? int(p - base64_map) : -1;
}

}  // namespace

// Writes version 0 and then the eight numbers as DER integers of fixed widths. The outer length is
// left at zero and filled in once the body is complete. On failure der is left empty and
// bad_width, if given, receives the width that was refused.
int zet_pem_encode_rsa_key(const mbedtls_rsa_context* key, std::vector<uint8_t>& der, int* bad_width)
{
    der.assign({der_sequence, der_long_2, 0, 0, der_integer, 0x01, 0x00});
    const auto numbers = zet_rsa_numbers(key);
    for (int i = 0; i < 8; ++i) {
        size_t size = zet_mpi_size(numbers[i]);
        // Numbers other than E are widened to a multiple of 8 bytes with leading zeros, so a DP of
        // 127 bytes is still written as 128. One of 120 bytes stays at 120, which integer_header
        // refuses. E has a width of its own, and a larger E fails the size test below.
        size_t width = i == 1 ? pem_key::e_width : (size + 7) / 8 * 8;
        std::vector<uint8_t> content(width);
        bool ok = size <= width && zet_mpi_write_be(numbers[i], content.data(), width) == 0;
        // A set top bit would make a DER integer negative, so such a number needs a zero byte in
        // front.
        if (ok) ok = integer_header(width, !content.empty() && (content[0] & 0x80) != 0, der);
        if (!ok) {
            // For E the reported value is its real size, since its width is fixed and would tell
            // nothing; for the others it is the rounded width.
            if (bad_width) *bad_width = int(i == 1 ? size : width);
            der.clear();
            return ZET_E_RSAGEN_WIDTH;
        }
        der.insert(der.end(), content.begin(), content.end());
    }
    // The four bytes of the outer tag and length do not count towards the body. The two-byte
    // length form is the right one for each accepted key: seven integers of at least 66 bytes
    // already exceed 255.
    size_t body = der.size() - 4;
    der[2] = uint8_t(body >> 8);
    der[3] = uint8_t(body);
    return 0;
}

// Collects the Base64 lines of the RSA block, decodes them and reads the eight integers in the
// order zet_pem_encode_rsa_key writes them. The key is reset only once the text has decoded, so
// earlier failures leave it as it was; a failure among the integers leaves it partly filled. Text
// outside the markers, such as the help block, is ignored.
int zet_pem_load_key_bytes(mbedtls_rsa_context* key, std::span<const uint8_t> text)
{
    if (!key) return ZET_E_RSA_NO_KEY;
    std::string rsa_text;
    bool in_rsa = false, in_aes = false, seen = false;
    std::string line;
    size_t read_at = 0;
    while (next_line(text, read_at, line)) {
        if (line == pem_key::begin_rsa) {
            in_rsa = seen = true;
        } else if (line == pem_key::end_rsa) {
            in_rsa = false;
        } else if (line == pem_key::begin_aes) {
            in_aes = seen = true;
        } else if (line == pem_key::end_aes) {
            in_aes = false;
        } else if (in_rsa && !in_aes) {  // the AES key is not part of the RSA key
            if (rsa_text.size() + line.size() > pem_key::text_max) return ZET_E_PEM_TOO_LONG;
            rsa_text += line;
        }
    }
    // An AES block alone is enough to pass this test. The RSA text is then empty, decodes to no
    // bytes and yields an empty key with result 0, so callers that need a key must look at the
    // modulus.
    if (!seen) return ZET_E_PEM_NO_BLOCK;

    std::vector<uint8_t> der;
    if (int ret = Decrypt(rsa_text.data(), rsa_text.size(), der)) return ret;
    zet_rsa_reset(key);

    // Header bytes beyond the decoded data read as zero: an empty RSA block is an empty key.
    auto at = [&der](size_t i) -> unsigned { return i < der.size() ? der[i] : 0u; };
    // The outer length is read big-endian from bytes 2 and 3, and the 4 header bytes are added: 04
    // A3 gives 1187 + 4 = 1191. The loop ends at this total or after eight numbers, whichever
    // comes first.
    const size_t total = ((at(2) << 8) | at(3)) + 4;
    const auto numbers = zet_rsa_numbers(key);
    int ret = 0;
    size_t pos = pem_key::version_end;
    for (int k = 0; k < 8 && pos < total && ret == 0; ++k) {
        // Only the length bytes select a branch; the tag at pos is not compared. The header size
        // includes the zero pad byte where there is one, so the content is the bare number of 3,
        // 64, 128, 256 or 512 bytes.
        const unsigned second = at(pos + 1), third = at(pos + 2), fourth = at(pos + 3);
        size_t header = 0, content = 0;
        if (second == 0x03) {
            header = 2, content = 3;
        } else if (second == 0x40) {
            header = 2, content = 64;
        } else if (second == 0x41) {
            header = 3, content = 64;
        } else if (second == der_long_1 && (third == 0x80 || third == 0x81)) {
            header = third == 0x80 ? 3 : 4, content = 128;
        } else if (second == der_long_2 && (third == 0x01 || third == 0x02) && (fourth == 0x00 || fourth == 0x01)) {
            // The third byte is the high byte of the length: 01 gives 256 << 0 = 256 bytes and 02
            // gives 256 << 1 = 512. A fourth byte of 01 means one pad byte, hence a header of 5
            // instead of 4.
            header = fourth == 0x00 ? 4 : 5, content = size_t(256) << (third - 1);
        } else {
            ret = ZET_E_PEM_INTEGER;
            break;
        }
        // The announced total comes from the file and may exceed what was decoded, so each number
        // is measured against the real size before it is read.
        if (pos + header + content > der.size()) {
            ret = ZET_E_PEM_TRUNCATED;
            break;
        }
        ret = zet_mpi_read_be(numbers[k], der.data() + pos + header, content);
        pos += header + content;
    }
    // Set on the failure paths of the loop as well. For an empty key it becomes 0.
    key->len = zet_mpi_size(&key->N);
    return ret;
}

// Base64 encoding without line breaks; callers split the text themselves. Each group of three
// bytes becomes four characters, with = in place of the missing ones: the single byte 0x4D gives
// "TQ==".
std::string Encrypt(const uint8_t* data, size_t len)
{
    std::string text;
    text.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < len) v |= data[i + 2];
        text += base64_map[(v >> 18) & 63];
        text += base64_map[(v >> 12) & 63];
        text += i + 1 < len ? base64_map[(v >> 6) & 63] : '=';
        text += i + 2 < len ? base64_map[v & 63] : '=';
    }
    return text;
}

// Base64 decoding, the reverse of Encrypt. Line breaks must already be gone, because they count
// towards the length and are not in the alphabet. Empty text decodes to no bytes with result 0; on
// failure out is empty.
int Decrypt(const char* text, size_t len, std::vector<uint8_t>& out)
{
    out.clear();
    if (len % 4) return ZET_E_BASE64_LENGTH;
    size_t pad = 0;
    if (len && text[len - 1] == '=') ++pad;
    // Looks at this place even if the last character is not a pad. "TQ=A" then counts one pad, and
    // the = left in the third place is refused as a character outside the alphabet.
    if (len > 1 && text[len - 2] == '=') ++pad;
    // Whole groups of four only, and at most two pad characters: no underflow. The pad bytes are
    // never stored, so nothing is cut afterwards.
    const size_t decoded = len / 4 * 3 - pad;
    out.reserve(decoded);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t pos = i + k;
            // Pad places contribute zero bits, so the last group still fills 24 bits and the
            // shifts below stay the same. "TQ==" gives 0x4D0000, of which only the first byte is
            // kept because decoded is 1.
            int d = pos >= len - pad ? 0 : value_of(text[pos]);
            if (d < 0) {
                out.clear();
                return ZET_E_BASE64_CHAR;
            }
            v = (v << 6) | uint32_t(d);
        }
        for (int shift : {16, 8, 0})
            if (out.size() < decoded) out.push_back(uint8_t(v >> shift));
    }
    return 0;
}

namespace {

// A DER element: tag, length in its shortest form, content.
std::vector<uint8_t> der(uint8_t tag, const std::vector<uint8_t>& content)
{
    // 127 bytes take one length byte, 128 become 81 80 and 256 become 82 01 00. Two length bytes
    // are the longest form written, so content must not exceed 65535 bytes.
    const size_t len = content.size();
    std::vector<uint8_t> out;
    out.reserve(4 + len);
    out.push_back(tag);
    if (len >= 0x100) {
        for (uint8_t b : {der_long_2, uint8_t(len >> 8), uint8_t(len)}) out.push_back(b);
    } else if (len >= 0x80) {
        for (uint8_t b : {der_long_1, uint8_t(len)}) out.push_back(b);
    } else {
        out.push_back(uint8_t(len));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A positive INTEGER: a zero byte in front where the top bit is set.
std::vector<uint8_t> der_positive(const std::vector<uint8_t>& be)
{
    std::vector<uint8_t> content;
    // Zero may arrive as an empty vector; DER needs at least one content byte, so it becomes a
    // single 00. Leading zeros already in the input are kept, so the caller passes the number
    // without them.
    if (be.empty() || be[0] & 0x80) content.push_back(0);
    content.insert(content.end(), be.begin(), be.end());
    return der(der_integer, content);
}

}  // namespace

// Builds a SubjectPublicKeyInfo from the inside out, since each element's length must be known
// before it can be wrapped: n and e in a sequence, that sequence in a bit string, then the
// algorithm in front of it. Both numbers are given most significant byte first.
std::string zet_pem_public_key(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e)
{
    constexpr uint8_t der_bit_string = 0x03, der_null = 0x05, der_oid = 0x06;
    // 1.2.840.113549.1.1.1, rsaEncryption
    const std::vector<uint8_t> rsa_encryption = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    std::vector<uint8_t> numbers = der_positive(n);
    const std::vector<uint8_t> e_int = der_positive(e);
    numbers.insert(numbers.end(), e_int.begin(), e_int.end());
    std::vector<uint8_t> bits{0};  // no unused bits
    const std::vector<uint8_t> rsa_key = der(der_sequence, numbers);
    bits.insert(bits.end(), rsa_key.begin(), rsa_key.end());
    std::vector<uint8_t> algorithm = der(der_oid, rsa_encryption);
    // The algorithm's parameters are an explicit NULL element, the two bytes 05 00, as the
    // standard form of rsaEncryption requires.
    algorithm.push_back(der_null);
    algorithm.push_back(0);
    std::vector<uint8_t> info = der(der_sequence, algorithm);
    const std::vector<uint8_t> bit_string = der(der_bit_string, bits);
    info.insert(info.end(), bit_string.begin(), bit_string.end());
    const std::vector<uint8_t> spki = der(der_sequence, info);

    const std::string b64 = Encrypt(spki.data(), spki.size());
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += pem_key::line_width) pem += b64.substr(i, pem_key::line_width) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
}

// Building the files --rsagen writes.

namespace {

using slot_bytes = std::vector<uint8_t>;  // one key_slot::size number slot

constexpr int number_count = 8;
// Slot order, which must match the order of zet_rsa_numbers. The listing and the names of the
// report's parts both use it.
const char* const labels[number_count] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

// The number of a slot, most significant byte first: upper-case hexadecimal digits, or with
// `c_array` a C initialiser list ("0x%02X," each, a newline first and after every 16th).
std::string slot_hex(const slot_bytes& slot, bool c_array)
{
    // The digits follow the stored word count, not the exact size of the number, so leading zeros
    // fill up the top word: 65537 is one word and prints as 00010001. Slots are little-endian,
    // hence the walk from the last byte down.
    const size_t count = 4 * size_t(get_le32(&slot[key_slot::words]));
    std::string s = c_array ? "\n" : "";
    char item[8];
    for (size_t i = 0; i < count; ++i) {
        snprintf(item, sizeof item, c_array ? "0x%02X," : "%02X", slot[count - 1 - i]);
        s += item;
        if (c_array && (i + 1) % 16 == 0) s += "\n";
    }
    return s;
}

std::string banner_block()
{
    const std::string hashes(128, '#');
    return "\n\n" + hashes +
           "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! Otherwise some "
           "uncorrectable error will come!\n#\n" +
           hashes + "\n\n";
}

// A block of the PEM file in Base64 lines, decoded again to prove the text holds what was meant.
std::string pem_block(const char* begin, const char* end, const std::vector<uint8_t>& data, bool aes,
                      std::vector<zet_pem_readback>& readback)
{
    // The text is returned even if decoding it again gives something else. The only sign of that
    // is an entry in readback, holding the intended bytes and the decoded ones, so a caller has to
    // look there.
    std::string b64 = Encrypt(data.data(), data.size());
    std::string text = std::string(begin) + "\n";
    for (size_t i = 0; i < b64.size(); i += pem_key::line_width) text += b64.substr(i, pem_key::line_width) + "\n";
    text += std::string(end) + "\n";

    std::vector<uint8_t> back;
    int ret = Decrypt(b64.data(), b64.size(), back);
    if (ret != 0 || back != data) {
        back.resize(data.size());  // shown over the encoded length, never past what was decoded
        readback.push_back({aes, data, back});
    }
    return text;
}

// The file of `slots` in slot order, then its information block.
std::vector<uint8_t> binary_file(const slot_bytes* const (&slots)[number_count], const std::vector<uint8_t>& info)
{
    // Slots are passed as pointers so that one filler block can stand in several places without
    // being copied first. The information block then starts right behind the eighth slot, where
    // the describer reports it.
    std::vector<uint8_t> file;
    file.reserve(key_file::eight_number_read + info.size());
    for (const slot_bytes* s : slots) file.insert(file.end(), s->begin(), s->end());
    file.insert(file.end(), info.begin(), info.end());
    return file;
}

slot_bytes filler_block(zet_fill_source& fill)
{
    // Takes a whole slot of bytes, the word count field included. Builders draw it before the
    // number slots; moving that draw would shift the bytes each later slot receives.
    slot_bytes filler(key_slot::size);
    for (auto& b : filler) b = fill.next_byte();
    return filler;
}

}  // namespace

// Stores a number as little-endian bytes with its count of 32-bit words and fills the unused rest
// of the number area from the fill source. A number too large for the area is refused before the
// slot is touched.
int zet_rsa_fill_slot(const mbedtls_mpi* x, std::vector<uint8_t>& slot, zet_fill_source& fill)
{
    const size_t size = zet_mpi_size(x);
    if (size > key_slot::number_bytes) return ZET_E_RSAGEN_SLOT;
    const size_t words = (size + 3) / 4;
    slot.assign(key_slot::size, 0);
    if (int ret = zet_mpi_write_le(x, slot.data(), size)) return ret;
    // Filling starts at the word boundary, not right behind the number, because readers take whole
    // words. With a 3-byte number words is 1, byte 3 stays zero and filler begins at byte 4;
    // filler in byte 3 would change the value.
    for (size_t i = 4 * words; i < key_slot::number_bytes; ++i) slot[i] = fill.next_byte();
    put_le32(&slot[key_slot::words], uint32_t(words));
    return 0;
}

std::string zet_rsa_gen_txt(const std::vector<slot_bytes>& slots)
{
    std::string t;
    // The modulus has to come first: its "N = " and hexadecimal digits at the start of the file
    // are how looks_like_text_key recognises this form.
    for (int i = 0; i < number_count; ++i) t += zet_text_printf("%s = ", labels[i]) + slot_hex(slots[i], false) + "\n";
    t += banner_block();
    for (int i = 0; i < number_count; ++i)
        t += zet_text_printf("\nunsigned char key_%s[] = {", labels[i]) + slot_hex(slots[i], true) + "};\n";
    t += banner_block();
    return t;
}

std::vector<uint8_t> zet_key_info_block(const std::string& name, const std::string& tag_text, zet_fill_source& fill)
{
    std::string kept = name;
    // Only the name is shortened, so that the tag and both terminating zeros always keep their
    // place. The subtraction is unsigned, so tag_text must be at least two bytes shorter than the
    // block.
    kept.resize(std::min(kept.size(), key_file::info_block_size - tag_text.size() - 2));
    const std::string fields = kept + '\0' + tag_text + '\0';
    std::vector<uint8_t> b(fields.begin(), fields.end());
    while (b.size() < key_file::info_block_size) b.push_back(fill.next_byte());
    return b;
}

std::string zet_key_info_tag(unsigned bits, unsigned exponent, const std::string& suffix, bool with_exponent)
{
    // The exponent is in hexadecimal and grows past four digits where needed: 2048 bits with 65537
    // and suffix S gives @@@@RSA2048#E10001@S@@@@.
    return with_exponent ? zet_text_printf("@@@@RSA%04u#E%04X@%s@@@@", bits, exponent, suffix.c_str())
                         : zet_text_printf("@@@@RSA%04u@%s@@@@", bits, suffix.c_str());
}

// Builds the three binary files and the text listing from one set of slots, so the numbers and
// their padding agree among them. info holds the information blocks in layout order: all numbers,
// public, private. All slots are filled before out is written, so a failure leaves out unchanged.
int zet_key_files_build(const zet_key_file_request& request, const std::vector<uint8_t> info[3], zet_fill_source& fill,
                        zet_key_files& out)
{
    // One block serves all hidden slots. zet_eight_number_form recognises a public file by slots 2
    // to 7 being identical, so drawing separate filler for each slot would make such a file look
    // private.
    const slot_bytes filler = filler_block(fill);
    const auto numbers = zet_rsa_numbers(request.key);
    std::vector<slot_bytes> slots(number_count);
    for (int i = 0; i < number_count; ++i) {
        if (int ret = zet_rsa_fill_slot(numbers[i], slots[i], fill)) return ret;
    }
    // The public-key file carries N and E only, the private-key file everything but E; the
    // hidden slots hold the same filler block.
    const slot_bytes* const layouts[3][number_count] = {
        {&slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7]},
        {&slots[0], &slots[1], &filler, &filler, &filler, &filler, &filler, &filler},
        {&slots[0], &filler, &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7]}};
    for (int i = 0; i < 3; ++i) out.binary[i] = binary_file(layouts[i], info[i]);

    out.text = zet_rsa_gen_txt(slots);
    out.text += zet_text_printf("FILE : %s\n", request.text_name.c_str());
    out.text += zet_text_printf("\nZetorin RSA%04u[E=0x%X] key file\n", request.bits, request.exponent);
    out.text += zet_time_text(request.time, "\ncreated on %04d/%02d/%02d %02d:%02d:%02d\n");
    return 0;
}

int zet_public_key_file_build(const zet_key_file_request& request, const std::vector<uint8_t>& info,
                              zet_fill_source& fill, std::vector<uint8_t>& out)
{
    // Filler, N and E are drawn in the same order as in zet_key_files_build, so the same fill
    // sequence yields the same public slots by either way.
    const slot_bytes filler = filler_block(fill);
    slot_bytes n_slot, e_slot;
    if (int ret = zet_rsa_fill_slot(&request.key->N, n_slot, fill)) return ret;
    if (int ret = zet_rsa_fill_slot(&request.key->E, e_slot, fill)) return ret;
    const slot_bytes* const layout[number_count] = {&n_slot, &e_slot, &filler, &filler,
                                                    &filler, &filler, &filler, &filler};
    out = binary_file(layout, info);
    return 0;
}

// Writes the RSA block, an AES block if a key was given, and a readable help block that the loader
// skips because it lies outside the RSA markers. A return of 0 does not cover the decode-back test
// of the blocks; its mismatches are added to readback.
int zet_pem_key_file_build(const zet_key_file_request& request, std::string& pem, int& bad_width,
                           std::vector<zet_pem_readback>& readback)
{
    std::vector<uint8_t> der;
    bad_width = 0;
    if (int ret = zet_pem_encode_rsa_key(request.key, der, &bad_width)) return ret;
    pem = pem_block(pem_key::begin_rsa, pem_key::end_rsa, der, false, readback);
    const bool with_aes = !request.aes_key.empty();
    if (with_aes) {
        std::vector<uint8_t> block(pem_key::aes_block_size, 0);
        // The block has a fixed size: a shorter key is followed by zeros and a longer one is cut
        // at the block's end. pem_aes_key therefore fingerprints just the leading key bytes.
        std::copy_n(request.aes_key.begin(), std::min(request.aes_key.size(), block.size()), block.begin());
        pem += pem_block(pem_key::begin_aes, pem_key::end_aes, block, true, readback);
    }
    pem += "-----BEGIN ZETORIN HELP INFO-----\n";
    pem += zet_text_printf("Zetorin RSA%04u[E=0x%X]%skey file\n", request.bits, request.exponent, with_aes ? " and AES " : " ");
    pem += zet_text_printf("File : %s\n", request.pem_name.c_str());
    pem += zet_time_text(request.time, "Date : %04d/%02d/%02d %02d:%02d:%02d\n");
    pem += "-----END ZETORIN HELP INFO-----\n";
    return 0;
}

// Telling the forms apart, and what --info tells of them.

namespace {

using bytes = std::vector<uint8_t>;

bool starts_with(std::span<const uint8_t> file, const char* text)
{
    const size_t n = strlen(text);
    return file.size() >= n && memcmp(file.data(), text, n) == 0;
}

// An exponent that fits 64 bits, else 0 (printed as null).
uint64_t small_number(const mbedtls_mpi* x)
{
    uint8_t b[8];
    if (zet_mpi_write_be(x, b, sizeof b) != 0) return 0;
    uint64_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
}

// The private exponent's fingerprint: SHA-256 of its big-endian bytes, which are wiped at once.
std::string private_fingerprint(const mbedtls_mpi* d)
{
    bytes b(zet_mpi_size(d));
    // A key without a private exponent gives an empty string rather than the hash of nothing, so
    // the report does not show a fingerprint for it.
    if (b.empty() || zet_mpi_write_be(d, b.data(), b.size()) != 0) return {};
    std::string hex = zet_info_sha256_hex(b.data(), b.size());
    // explicit_bzero is used because an ordinary memset just before the buffer is freed may be
    // optimised away.
    explicit_bzero(b.data(), b.size());
    return hex;
}

// The third-generation key digest of a binary key file (what a keymax lists it by), or "".
std::string record_digest(std::span<const uint8_t> key_file, uint8_t digest[32])
{
    uint8_t data[key_data::max_block];
    key_record_hdr rec = {};
    zet_build_key_record(zet_key_generation::third, 1, key_file, data, &rec, 0, nullptr);
    explicit_bzero(data, sizeof data);
    // The record starts zeroed, so this also catches the case where no key was written into it.
    // The digest is then left unset, and callers must test the returned string before using it.
    if (rec.key_type <= key_type_hash_offset) return {};
    memcpy(digest, rec.body, 32);
    return zet_info_hex(digest, 32);
}

// For forms the record builder does not read (text, PEM, 1920 bytes): the digest of the binary
// form that carries the same N and E, which is all a record holds.
std::string public_digest(const mbedtls_rsa_context* key, uint8_t digest[32])
{
    // Rounds up to whole words, so a 256-byte modulus gives 64. An empty modulus, one too large
    // for a slot, or an exponent beyond 4 bytes yields an empty string, as E is stored as a single
    // word below.
    const size_t words = (zet_mpi_size(&key->N) + 3) / 4;
    if (words == 0 || words > size_t(key_slot::max_words) || zet_mpi_size(&key->E) > 4) return {};
    bytes form(key_file::eight_number_size, 0);
    if (zet_mpi_write_le(&key->N, form.data(), 4 * words) != 0 ||
        zet_mpi_write_le(&key->E, form.data() + key_slot::size, 4) != 0)
        return {};
    put_le32(form.data() + key_slot::words, uint32_t(words));
    put_le32(form.data() + key_slot::size + key_slot::words, 1);
    return record_digest(form, digest);
}

void binary_key_file(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const bool eight = file.size() == size_t(key_file::eight_number_size);
    const zet_key_form form =
        eight ? zet_eight_number_form(file) : zet_key_form{"key-three-number", true, true, zet_check_private};
    // File sizes other than the eight-number one are the three-number forms here, with N, E and D
    // alone. The last part is capped at the end of the file, as the short form may end inside its
    // slot.
    r.kind = form.kind;
    const int slots = eight ? 8 : 3;
    for (int i = 0; i < slots; ++i)
        r.part(std::string("number ") + labels[i], uint64_t(i) * key_slot::size,
               std::min(uint64_t(key_slot::size), uint64_t(file.size()) - uint64_t(i) * key_slot::size));
    if (eight) r.part("information block", key_file::eight_number_read, key_file::info_block_size);
    zet_key_file_describe_key(file, form, "key", keys, r);
}

void aes_key_file(std::span<const uint8_t> file, zet_info_report& r)
{
    r.kind = "aes-key";
    r.part("AES-256 key", 0, file.size());
    zet_info_key k;
    k.role = "aes";
    // The report gets the SHA-256 of the key, not the key itself. pem_aes_key hashes the same
    // number of bytes, so a key stored in either form shows the same fingerprint.
    k.fingerprint = zet_info_sha256_hex(file.data(), file.size());
    r.keys.push_back(k);
}

// The AES key block a PEM key file may carry, decoded only to be fingerprinted.
void pem_aes_key(std::span<const uint8_t> file, zet_info_report& r)
{
    const std::string text(file.begin(), file.end());
    // A file without the opening marker, or without the closing one behind it, simply reports no
    // AES key. Once both are there, text that does not decode or is too short is reported as a
    // failed check.
    const size_t begin = text.find(pem_key::begin_aes);
    if (begin == std::string::npos) return;
    const size_t from = begin + strlen(pem_key::begin_aes);
    const size_t end = text.find(pem_key::end_aes, from);
    if (end == std::string::npos) return;
    std::string base64;
    // Only line breaks are dropped; a space or other stray character stays in and makes the
    // decoding fail.
    for (size_t i = from; i < end; ++i)
        if (text[i] != '\n' && text[i] != '\r') base64 += text[i];
    bytes block;
    if (Decrypt(base64.data(), base64.size(), block) != 0 || block.size() < zet_aes_key_file_size) {
        r.check("AES key block", ZET_E_PEM_NO_BLOCK, {});
        return;
    }
    zet_info_key k;
    k.role = "aes";
    k.fingerprint = zet_info_sha256_hex(block.data(), zet_aes_key_file_size);
    r.keys.push_back(k);
    explicit_bzero(block.data(), block.size());
}

bool looks_like_text_key(std::span<const uint8_t> file)
{
    // The text form's first line: "N = " and the modulus in hexadecimal.
    return starts_with(file, "N = ") && file.size() > 4 && isxdigit(file[4]);
}

// A standard key file: decoded as every command decodes it (a passphrase from ZET_KEY_PASSPHRASE_FILE
// or ZET_KEY_PASSPHRASE, never asked for here) and described as the binary key file it becomes.
void standard_key_file(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    std::vector<uint8_t> binary;
    zet_standard_key_about about;
    const int ret = zet_standard_key_file(file, r.file, false, binary, &about);
    // An encrypted file counts as private even when it could not be opened, since encryption
    // applies to private keys. That way the kind is still right when the passphrase is not
    // available.
    const bool is_private = about.is_private || about.encrypted;
    r.kind = is_private ? "standard-private-key" : "standard-public-key";
    r.part(starts_with(file, "-") || isspace(file[0]) ? "PEM text" : "DER", 0, file.size(), about.encrypted);
    if (ret == ZET_E_STD_KEY_NO_PASSPHRASE) {
        // A missing passphrase is reported as a skipped check, not as a failed one, and the
        // recorded failure is cleared so that it does not outlast the description.
        zet_failure_clear();
        r.skip("key loads", std::string("the key is encrypted; set ") + zet_key_passphrase_file_env + " or " +
                                zet_key_passphrase_env + " to describe it");
        return;
    }
    if (ret != 0) {
        r.check("key loads", ret);
        zet_failure_clear();
        return;
    }
    const zet_key_form form = is_private ? zet_key_form{"standard-private-key", true, true, zet_check_private}
                                         : zet_key_form{"standard-public-key", true, false, zet_check_public};
    // From here the decoded key is treated like a binary key file, so digest, fingerprint and
    // self-test come out by the same path.
    zet_key_file_describe_key(binary, form, "key", keys, r);
    explicit_bzero(binary.data(), binary.size());
}

}  // namespace

// Tells the three eight-number layouts apart by their contents, as they share one size. The file
// must hold all eight slots; they are read without a length test.
zet_key_form zet_eight_number_form(std::span<const uint8_t> file)
{
    const uint8_t* slot = file.data();
    bool filler_tail = true;
    for (int i = 3; i < 8; ++i)
        filler_tail = filler_tail && memcmp(slot + 2 * key_slot::size, slot + i * key_slot::size, key_slot::size) == 0;
    // This test has to come before the one on E: a public file also carries a usable E and would
    // otherwise be taken for one with all numbers.
    if (filler_tail) return {"key-public", true, false, zet_check_public};
    const uint8_t* e = slot + key_slot::size;
    // The private layout has filler in the E slot. A real exponent takes one word, is odd and
    // exceeds 1, as 3 and 65537 do; filler is expected to fail at least one of these, and the key
    // is then described without E.
    const bool one_word_e = get_le32(e + key_slot::words) == 1 && (e[0] & 1) && get_le32(e) > 1;
    if (!one_word_e) return {"key-private", false, true, zet_check_private_no_e};
    return {"key-all", true, true, zet_check_private};
}

// The size is tested before the content, so a file of exactly a binary or AES key length is taken
// as such whatever it holds. Text forms are looked at only after that, and the result is none if
// nothing matches.
zet_key_file_form zet_key_file_recognise(std::span<const uint8_t> file)
{
    const size_t n = file.size();
    if (n == size_t(key_file::eight_number_size) || n == size_t(key_file::three_number_size) ||
        n == size_t(key_file::three_number_short_size))
        return zet_key_file_form::binary;
    if (n == zet_aes_key_file_size) return zet_key_file_form::aes;
    // The program's own PEM form shares its first line with PKCS#1: what its own reader takes stays
    // a key-pem; a standard key file (another tool's PEM or DER) is read through libcrypto.
    if (zet_is_standard_key(file) && !starts_with(file, pem_key::begin_aes)) {
        zet_rsa_holder own;
        // Loads into a throwaway key just to see whether the program's own reader accepts it. A
        // 3072-bit PKCS#1 key shares the first line, but its 384-byte modulus has the length bytes
        // 82 01 81, which that reader refuses, so it counts as standard.
        if (!starts_with(file, pem_key::begin_rsa) || zet_pem_load_key_bytes(own.get(), file) != 0)
            return zet_key_file_form::standard;
    }
    if (starts_with(file, pem_key::begin_rsa) || starts_with(file, pem_key::begin_aes)) return zet_key_file_form::pem;
    if (looks_like_text_key(file)) return zet_key_file_form::text;
    return zet_key_file_form::none;
}

// Loads the key, adds its size, exponent, fingerprint, digest and keymax position to the report,
// then runs the self-test the form calls for. If loading fails, that check is all that is added.
// form decides what may be shown: a file without E gets no exponent and no digest rebuilt from N
// and E.
void zet_key_file_describe_key(std::span<const uint8_t> file, const zet_key_form& form, const char* role,
                               const zet_info_keys& keys, zet_info_report& r)
{
    zet_key_file key;
    // A key that lives in a token is described from the public numbers the file holds; the token
    // is never opened here (no PIN is asked for, nothing is signed).
    const std::string token = starts_with(file, "-----BEGIN") ? std::string() : zet_token_reference(file);
    int ret = starts_with(file, "-----BEGIN") ? zet_pem_load_key_bytes(key.key(), file) : key.load(file, false);
    if (ret != 0) {
        r.check("key loads", ret);
        return;
    }
    zet_info_key k;
    k.role = role;
    k.bits = unsigned(zet_mpi_bits(&key.key()->N));
    if (form.has_e) k.exponent = small_number(&key.key()->E);
    if (form.has_private) k.fingerprint = private_fingerprint(&key.key()->D);
    uint8_t digest[32];
    // The digest built from the file itself comes first; the one rebuilt from N and E steps in for
    // forms the record builder does not take. The keymax lookup needs a non-empty result, as the
    // digest array is not set otherwise.
    k.digest = record_digest(file, digest);
    if (k.digest.empty() && form.has_e) k.digest = public_digest(key.key(), digest);
    if (!k.digest.empty() && !keys.keymax.empty()) k.position = zet_info_keymax_position(keys.keymax, digest);
    r.keys.push_back(k);
    if (!token.empty()) {
        r.field("token", zet_masked_text(token));
        // The private half is not in the file, so the mode given by form cannot be used and only
        // the public numbers are tested.
        r.check("key self-test", zet_rsa_key_check(key.key(), key.binary_form(), zet_check_public, zet_run_fill_source()),
                "N and E are a usable public key");
        r.skip("private key in the token", "--info does not open tokens; a signing command checks it there");
        return;
    }
    r.check("key self-test", zet_rsa_key_check(key.key(), key.binary_form(), form.mode, zet_run_fill_source()),
            form.mode == zet_check_public ? "N and E are a usable public key"
                                          : "the private operation undoes the public one");
}

// Returns false, with the report untouched, when the file is not a recognised key file, so a
// caller can go on to other kinds. True means only that the form was recognised; a key that fails
// to load shows up as a failed check in the report.
bool zet_key_file_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    switch (zet_key_file_recognise(file)) {
    case zet_key_file_form::binary:
        binary_key_file(file, keys, r);
        return true;
    case zet_key_file_form::aes:
        aes_key_file(file, r);
        return true;
    case zet_key_file_form::standard:
        standard_key_file(file, keys, r);
        return true;
    case zet_key_file_form::pem:
        r.kind = "key-pem";
        r.part("PEM text", 0, file.size());
        // A PEM file may begin with the AES block alone, in which case there is no RSA key to
        // describe. The AES block is looked for either way.
        if (starts_with(file, pem_key::begin_rsa))
            zet_key_file_describe_key(file, {"key-pem", true, true, zet_check_private}, "key", keys, r);
        pem_aes_key(file, r);
        return true;
    case zet_key_file_form::text:
        r.kind = "key-text";
        r.part("text", 0, file.size());
        zet_key_file_describe_key(file, {"key-text", true, true, zet_check_private}, "key", keys, r);
        return true;
    case zet_key_file_form::none:
        break;
    }
    return false;
}
