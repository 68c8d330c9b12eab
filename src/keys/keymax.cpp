// Keymax checks: header validation, root-key hash, digest lookup.
#include <cstring>

#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "util/crypto.h"

namespace {
const zet_error_info keymax_errors[] = {ZET_KEYMAX_ERRORS(ZET_ERROR_INFO)};

// The header checks shared by the root-key hash and the plain header check, in their order.
int check_header(const keymax_hdr& h)
{
    if (h.magic != keymax_magic) return ZET_E_KMX_MAGIC;
    if (h.version != 1) return ZET_E_KMX_VERSION;
    if (h.header_size != sizeof(keymax_hdr)) return ZET_E_KMX_HEADER_SIZE;
    // The header size is already known to be 16 here, so a block size of 16 is refused and 17
    // passes.
    if (h.block_size <= h.header_size) return ZET_E_KMX_BLOCK_SMALL;
    if (h.block_size > keymax::max_block_size) return ZET_E_KMX_BLOCK_LARGE;
    if (h.record_count != keymax::records) return ZET_E_KMX_RECORD_COUNT;
    if (h.record_size != sizeof(key_record_hdr)) return ZET_E_KMX_RECORD_SIZE;
    return 0;
}
}  // namespace

std::span<const zet_error_info> zet_keymax_error_list() { return keymax_errors; }

uint32_t zet_key_type_tag(int key_type)
{
    // Slot 0 is filler so that the key type is itself the index: type 1 gives 0x41533152, stored
    // little-endian as "R1SA", and type 5 gives "R1HA".
    static const uint32_t tags[9] = {0,          0x41533152, 0x41533252, 0x41533452, 0x41533852,
                                     0x41483152, 0x41483252, 0x41483452, 0x41483852};
    return key_type >= 1 && key_type <= 8 ? tags[key_type] : 0;
}

void zet_place_key_record(key_record_hdr* rec)
{
    // Key type, type tag and body stay zero until a builder fills them in.
    memset(rec, 0, sizeof *rec);
    rec->magic = key_record_magic;
    rec->record_size = sizeof(key_record_hdr);
    rec->version = 1;
    rec->header_size = sizeof(key_record_hdr);
}

int zet_load_sha2_from_keymax(const uint8_t* buf, uint8_t digest[32], int selector)
{
    if (!buf) return ZET_E_KMX_NO_BUFFER;
    keymax_block block;
    // The two matrices end the file, root first: root starts at 2264 - 416 = 1848, user at 2264 -
    // 208 = 2056. Any selector other than root reads the user matrix.
    size_t at = keymax::signed_file_size - (selector == keymax::root ? keymax::pair_size : keymax::block_size);
    memcpy(&block, buf + at, sizeof block);
    if (int ret = check_header(block.hdr)) return ret;

    uint8_t digests[keymax::records * 32];
    for (size_t i = 0; i < keymax::records; ++i) {
        int type = block.records[i].key_type;
        // Only hash-only types 5 to 8 pass, because a full record's body holds block fields and a
        // stamp, not a digest.
        if (type < 1 + key_type_hash_offset || type > 4 + key_type_hash_offset) return ZET_E_KMX_RECORD_TYPE;
        memcpy(digests + 32 * i, block.records[i].body, 32);
    }
    // The 128 bytes are hashed in record order, so the same keys in another order give another
    // hash.
    zet_sha256_digest(digests, sizeof digests, digest);
    return 0;
}

int zet_tq_verify_key_matrix(const keymax_block* block)
{
    return block && check_header(block->hdr) == 0 ? 0 : -1;
}

int zet_key_match_check(const keymax_block* block, const uint8_t digest[32])
{
    if (!block || !digest) return -1;
    // A block has room for four records whatever its count byte claims.
    size_t count = block->hdr.record_count < keymax::records ? block->hdr.record_count : keymax::records;
    // Compares bodies without checking the header or key types; a count of 0 finds nothing.
    for (size_t i = 0; i < count; ++i)
        if (memcmp(block->records[i].body, digest, 32) == 0) return 0;
    return -1;
}
