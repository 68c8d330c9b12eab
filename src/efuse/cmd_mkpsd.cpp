// --mkpsd: a debug-port password pattern.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/le_bytes.h"
#include "util/options.h"

namespace {

enum slot { password, output, option, slot_count };
const char* const option_names[slot_count] = {"password", "output", "option"};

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
// `field` is the pattern's digest field, whose bytes behind the digest stay zero.
void password_digest(const char* text, const uint8_t (&salt)[pp::salt_len], uint8_t (&field)[pp::digest_field_size])
{
    uint8_t buf[work::size] = {};
    memcpy(buf + work::password, text, pp::password_len);
    memcpy(buf + work::salt, salt, pp::salt_len);
    for (int i = 0; i < pp::rounds; ++i) zet_sha224_digest(buf, sizeof buf, buf + work::chain);
    memcpy(field, buf + work::chain, pp::digest_len);
}

}  // namespace

int zet_mk_password(int argc, char** argv)
{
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
    password_digest(path[password], salt, field);

    // The salt is kept nowhere else: whoever programs the part needs this print-out.
    zet_u8_printf(salt, sizeof salt);
    zet_u8_printf(field, sizeof field);

    if (!path[output]) return zet_missing_option(ZET_E_MKPSD_NO_OUTPUT, "output");
    uint8_t pattern[efuse_pattern::size] = {};
    put_le32(pattern + efuse_pattern::block_mask, port->blocks);
    pattern[pp::port_byte_6] = port->byte_6;
    pattern[pp::port_byte_8] = port->byte_8;
    memcpy(pattern + port->digest_at, field, sizeof field);
    return zet_write_pattern_file(path[output], pattern, ZET_E_MKPSD_OPEN, ZET_E_MKPSD_WRITE);
}
