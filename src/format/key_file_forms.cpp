// SPDX-License-Identifier: Apache-2.0
#include "format/key_file_forms.h"

#include <string>
#include <string_view>

#include "keys/keys_errors.h"
#include "util/le_bytes.h"

namespace {

bool is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A stored word count, refused when it would run past its slot.
bool slot_words(const uint8_t* slot, int& words)
{
    words = int(int32_t(get_le32(slot + key_slot::words)));
    return words >= 0 && words <= key_slot::max_words;
}

// The numbers are read from the head of the file, which every binary size holds whole.
static_assert(key_file::three_number_short_size >= long(key_file::three_number_read));
static_assert(key_file::eight_number_size >= long(key_file::eight_number_read));

int load_three_numbers(mbedtls_rsa_context* key, std::span<const uint8_t> file)
{
    const uint8_t* n = file.data();
    const uint8_t* e = n + key_slot::size;
    const uint8_t* d = n + 2 * key_slot::size;
    int wn, wd;
    if (!slot_words(n, wn)) return ZET_E_KEY_N_WORDS;
    if (!slot_words(d, wd)) return ZET_E_KEY_D_WORDS;
    // E is taken from exactly three bytes whatever its word count says: 0x10001 and 0x1374B fit.
    if (int ret = mpi_read_binary_x(&key->N, n, 4 * size_t(wn))) return ret;
    if (int ret = mpi_read_binary_x(&key->E, e, 3)) return ret;
    return mpi_read_binary_x(&key->D, d, 4 * size_t(wd));
}

int load_eight_numbers(mbedtls_rsa_context* key, std::span<const uint8_t> file)
{
    const uint8_t* buf = file.data();
    // Only N's word count counts; D has N's length and the five CRT numbers half of it.
    int wn;
    if (!slot_words(buf, wn)) return ZET_E_KEY_N_WORDS;
    const size_t full = 4 * size_t(wn);
    const size_t half = 4 * size_t(wn / 2);
    const size_t lengths[8] = {full, 4, full, half, half, half, half, half};
    const auto numbers = zet_rsa_numbers(key);
    for (int i = 0; i < 8; ++i) {
        if (int ret = mpi_read_binary_x(numbers[i], buf + i * key_slot::size, lengths[i])) return ret;
    }
    return 0;
}

int load_text(mbedtls_rsa_context* key, std::span<const uint8_t> file)
{
    size_t at = 0;
    for (auto* x : zet_rsa_numbers(key)) {
        if (int ret = zet_mpi_read_hex_line(x, file, at)) return ret;
    }
    return 0;
}

}  // namespace

int zet_mpi_read_hex_line(mbedtls_mpi* X, std::span<const uint8_t> text, size_t& at)
{
    if (at >= text.size()) return ZET_E_KEY_TEXT_SHORT;
    std::string line;
    while (at < text.size()) {
        const char c = char(text[at++]);
        if (c == '\n') break;
        if (line.size() + 1 >= key_file::text_line_limit) return ZET_E_KEY_TEXT_LINE;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();

    // A label in front ("N = ") is allowed: only the last run of digits is the number.
    size_t start = line.size();
    while (start > 0 && is_hex_digit((unsigned char)line[start - 1])) --start;
    return zet_mpi_read_hex(X, std::string_view(line).substr(start));
}

int zet_rsa_load_key_bytes(mbedtls_rsa_context* key, const uint8_t* data, size_t size, bool* binary_form)
{
    if (!key || (!data && size)) return ZET_E_RSA_NO_KEY;
    const std::span<const uint8_t> file(data, size);
    zet_rsa_drop_cached(key);
    const bool binary = zet_key_file_is_binary((long long)size);
    int ret;
    if (size == key_file::three_number_size || size == key_file::three_number_short_size)
        ret = load_three_numbers(key, file);
    else
        ret = binary ? load_eight_numbers(key, file) : load_text(key, file);
    if (binary_form) *binary_form = ret == 0 && binary;
    key->len = zet_mpi_size(&key->N);
    return ret;
}
