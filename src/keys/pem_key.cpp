// SPDX-License-Identifier: Apache-2.0
#include "keys/rsa_key.h"

#include <cstring>

#include "keys/keys_errors.h"

namespace {

constexpr uint8_t der_sequence = 0x30;
constexpr uint8_t der_integer = 0x02;
constexpr uint8_t der_long_1 = 0x81;  // one length byte follows
constexpr uint8_t der_long_2 = 0x82;  // two length bytes follow

// The INTEGER header for the widths the key form knows, its length in DER's shortest form; `pad`
// adds the leading zero byte, which E never has.
bool integer_header(size_t width, bool pad, std::vector<uint8_t>& der)
{
    if (width != pem_key::e_width && width != 64 && width != 128 && width != 256 && width != 512) return false;
    if (width == pem_key::e_width && pad) return false;
    const size_t content = width + (pad ? 1 : 0);
    der.push_back(der_integer);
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
    while (end < text.size() && end - at < pem_key::read_line_max) {
        if (text[end++] == '\n') break;
    }
    line.assign(reinterpret_cast<const char*>(text.data() + at), end - at);
    at = end;
    line.resize(strlen(line.c_str()));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

const char base64_map[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A character's place in the alphabet, -1 for any other (the terminator included).
int value_of(char c)
{
    const char* p = c ? strchr(base64_map, c) : nullptr;
    return p ? int(p - base64_map) : -1;
}

}  // namespace

int zet_pem_encode_rsa_key(const mbedtls_rsa_context* key, std::vector<uint8_t>& der, int* bad_width)
{
    der.assign({der_sequence, der_long_2, 0, 0, der_integer, 0x01, 0x00});
    const auto numbers = zet_rsa_numbers(key);
    for (int i = 0; i < 8; ++i) {
        size_t size = zet_mpi_size(numbers[i]);
        size_t width = i == 1 ? pem_key::e_width : (size + 7) / 8 * 8;
        std::vector<uint8_t> content(width);
        bool ok = size <= width && zet_mpi_write_be(numbers[i], content.data(), width) == 0;
        if (ok) ok = integer_header(width, !content.empty() && (content[0] & 0x80) != 0, der);
        if (!ok) {
            if (bad_width) *bad_width = int(i == 1 ? size : width);
            der.clear();
            return ZET_E_RSAGEN_WIDTH;
        }
        der.insert(der.end(), content.begin(), content.end());
    }
    size_t body = der.size() - 4;
    der[2] = uint8_t(body >> 8);
    der[3] = uint8_t(body);
    return 0;
}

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
    if (!seen) return ZET_E_PEM_NO_BLOCK;

    std::vector<uint8_t> der;
    if (int ret = Decrypt(rsa_text.data(), rsa_text.size(), der)) return ret;
    mbedtls_rsa_free(key);
    mbedtls_rsa_init(key, MBEDTLS_RSA_PKCS_V15, 0);

    // Header bytes beyond the decoded data read as zero: an empty RSA block is an empty key.
    auto at = [&der](size_t i) -> unsigned { return i < der.size() ? der[i] : 0u; };
    const size_t total = ((at(2) << 8) | at(3)) + 4;
    const auto numbers = zet_rsa_numbers(key);
    int ret = 0;
    size_t pos = pem_key::version_end;
    for (int k = 0; k < 8 && pos < total && ret == 0; ++k) {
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
            header = fourth == 0x00 ? 4 : 5, content = size_t(256) << (third - 1);
        } else {
            ret = ZET_E_PEM_INTEGER;
            break;
        }
        if (pos + header + content > der.size()) {
            ret = ZET_E_PEM_TRUNCATED;
            break;
        }
        ret = zet_mpi_read_be(numbers[k], der.data() + pos + header, content);
        pos += header + content;
    }
    key->len = zet_mpi_size(&key->N);
    return ret;
}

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

int Decrypt(const char* text, size_t len, std::vector<uint8_t>& out)
{
    out.clear();
    if (len % 4) return ZET_E_BASE64_LENGTH;
    size_t pad = 0;
    if (len && text[len - 1] == '=') ++pad;
    if (len > 1 && text[len - 2] == '=') ++pad;
    // Whole groups of four only, and at most two pad characters: no underflow. The pad bytes are
    // never stored, so nothing is cut afterwards.
    const size_t decoded = len / 4 * 3 - pad;
    out.reserve(decoded);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t pos = i + k;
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
    if (be.empty() || be[0] & 0x80) content.push_back(0);
    content.insert(content.end(), be.begin(), be.end());
    return der(der_integer, content);
}

}  // namespace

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
