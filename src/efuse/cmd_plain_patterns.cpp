// --mkpsd, --mkcusid: the plain password and customer-id patterns; --pxpproc: a command word kept
// for the callers that name it, with no work to do.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "util/crypto.h"
#include "util/file_helpers.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"

namespace {

// A run's only output: `data` to `path`, opened with `open_code`, written and committed whole.
int write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code)
{
    zet_output_file out;
    if (int ret = out.open(path, zet_output_mode::secret, open_code, write_code)) return ret;
    if (int ret = out.write(data.data(), data.size())) return ret;
    return out.commit();
}

struct port_layout {
    const char* name;
    uint8_t byte_6;
    uint8_t byte_8;
    uint32_t blocks;
    size_t digest_at;
};

namespace pp = password_pattern;

const port_layout ports[] = {
    {"jtag", pp::jtag_bit, 0, pp::jtag_usb_blocks, pp::jtag_usb_digest},
    {"usb", 0, pp::usb_bit, pp::jtag_usb_blocks, pp::jtag_usb_digest},
    {"scan", pp::scan_bit, 0, pp::scan_blocks, pp::scan_digest},
    {"jtagusb", pp::jtag_bit, pp::usb_bit, pp::jtag_usb_blocks, pp::jtag_usb_digest},
};

// Work buffer of the iteration: chaining value, password, salt.
namespace work {
constexpr size_t chain = 0;
constexpr size_t password = chain + pp::digest_len;
constexpr size_t salt = password + pp::password_len;
constexpr size_t size = salt + pp::salt_len;
}  // namespace work

// The salted digest: 32 rounds of SHA-224, each over the previous value, the password and the salt.
void password_digest(const char* text, const uint8_t (&salt)[pp::salt_len], uint8_t (&digest)[pp::digest_len])
{
    uint8_t buf[work::size] = {};
    memcpy(buf + work::password, text, pp::password_len);
    memcpy(buf + work::salt, salt, pp::salt_len);
    for (int i = 0; i < pp::rounds; ++i) zet_sha224_digest(buf, sizeof buf, buf + work::chain);
    memcpy(digest, buf + work::chain, pp::digest_len);
}

namespace cp = customer_id_pattern;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number a 0x-id stands for, read up to the first character that is not a hex digit; 0 when
// the text is no such id (it is then taken as text). At most 16 digits fit the length limit, so
// the value cannot overflow.
uint64_t hex_id(const char* text)
{
    size_t len = strlen(text);
    if (len < cp::hex_min || len > cp::hex_max || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
    uint64_t value = 0;
    for (const char* p = text + 2; hex_digit(*p) >= 0; ++p) value = value << 4 | uint64_t(hex_digit(*p));
    return value;
}

}  // namespace

int zet_mk_password(int argc, char** argv)
{
    enum { password, output, option, slot_count };
    static const char* const option_names[slot_count] = {"password", "output", "option"};
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[password]) return zet_missing_option(ZET_E_MKPSD_NO_PASSWORD, "password");
    if (strlen(path[password]) != pp::password_len) {
        printf("zet log : Invalid password ! [16 chars]\n");
        return ZET_E_MKPSD_PASSWORD_LENGTH;
    }
    if (!path[option]) return zet_missing_option(ZET_E_MKPSD_NO_PORT, "option");
    const port_layout* port = nullptr;
    for (const auto& p : ports)
        if (strcmp(path[option], p.name) == 0) port = &p;
    if (!port) return ZET_E_MKPSD_PORT;

    uint8_t salt[pp::salt_len];
    put_le32(salt, uint32_t(rand()));
    uint8_t field[pp::digest_field_size] = {};
    uint8_t digest[pp::digest_len];
    password_digest(path[password], salt, digest);
    memcpy(field, digest, sizeof digest);

    // The salt is kept nowhere else: whoever programs the part needs this print-out.
    zet_u8_printf(salt, sizeof salt);
    zet_u8_printf(field, sizeof field);

    if (!path[output]) return zet_missing_option(ZET_E_MKPSD_NO_OUTPUT, "output");
    uint8_t pattern[efuse_pattern::size] = {};
    put_le32(pattern + efuse_pattern::block_mask, port->blocks);
    pattern[pp::port_byte_6] = port->byte_6;
    pattern[pp::port_byte_8] = port->byte_8;
    memcpy(pattern + port->digest_at, field, sizeof field);
    return write_pattern_file(path[output], pattern, ZET_E_MKPSD_OPEN, ZET_E_MKPSD_WRITE);
}

int zet_mk_customer_id(int argc, char** argv)
{
    enum { customerid, output, slot_count };
    static const char* const option_names[slot_count] = {"customerid", "output"};
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[customerid]) return zet_missing_option(ZET_E_MKCUSID_NO_ID, "customerid");

    uint8_t pattern[efuse_pattern::size] = {};
    put_le32(pattern + efuse_pattern::block_mask, cp::blocks);
    if (uint64_t number = hex_id(path[customerid])) {
        put_le64(pattern + cp::id, number);
    } else {
        size_t len = strlen(path[customerid]);
        if (len < cp::text_min || len > cp::id_max) {
            printf("zet log : Invalid customer ID  ! [5-8 chars]\n");
            return ZET_E_MKCUSID_INVALID;
        }
        memcpy(pattern + cp::id, path[customerid], len);
    }

    if (!path[output]) return zet_missing_option(ZET_E_MKCUSID_NO_OUTPUT, "output");
    return write_pattern_file(path[output], pattern, ZET_E_MKCUSID_OPEN, ZET_E_MKCUSID_WRITE);
}

int zet_pxp_proc(int argc, char** argv)
{
    enum { input, slot_count };
    static const char* const option_names[slot_count] = {"input"};
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    // Nothing is processed, so success would be a lie to the calling script.
    return ZET_E_PXPPROC;
}
