// --mkcusid: a customer-id pattern.
#include <cstdio>
#include <cstring>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "util/le_bytes.h"
#include "util/options.h"

namespace {

enum slot { customerid, output, slot_count };
const char* const option_names[slot_count] = {"customerid", "output"};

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

int zet_mk_customer_id(int argc, char** argv)
{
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
    return zet_write_pattern_file(path[output], pattern, ZET_E_MKCUSID_OPEN, ZET_E_MKCUSID_WRITE);
}
