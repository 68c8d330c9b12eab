/*
 * Converts bytes to Base64 text and back, three bytes to four characters; no key is involved. Both
 * directions pack a group into the low 24 bits of a word, first byte highest. The encoder indexes
 * the alphabet table, while the decoder relies on value_of, whose ranges must match that table.
 */
#include "keys/base64.h"

#include "keys/keys_errors.h"

const char base64_map[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

int value_of(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string Encrypt(const uint8_t* data, size_t len)
{
    std::string text;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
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
    out.reserve(len / 4 * 3);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t pos = i + k;
            // Padding counts as zero bits; an '=' further forward reaches value_of and is refused.
            int d = pos >= len - pad ? 0 : value_of(text[pos]);
            if (d < 0) {
                out.clear();
                return ZET_E_BASE64_CHAR;
            }
            v = (v << 6) | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    // Cuts the zero bytes that padding produced: "QQ==" decodes to 41 00 00 hex and keeps 41.
    out.resize(out.size() - pad);
    return 0;
}
