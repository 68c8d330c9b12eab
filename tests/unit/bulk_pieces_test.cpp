// The region routines on runs longer than one of their 1 MiB pieces, starting
// off any piece or block boundary: the bytes must be those of the openssl command line (one CBC
// chain, digests) and of mbed TLS (2048-byte units with a zero IV), and the stream must read the
// rewritten bytes afterwards.
#include <mbedtls/aes.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/region_crypto.h"

namespace {

using zt::bytes;

constexpr size_t mib = size_t(1) << 20;
constexpr size_t head = 1168;                       // region start, not on a piece or unit boundary
constexpr size_t region = 2 * mib + 2048 + 512 + 16;  // whole pieces, whole units and a short one

class bulk_pieces : public zt::scratch_test {
protected:
    bytes openssl_cbc(const std::string& key, const std::string& iv, const bytes& data)
    {
        zt::write_file(path("i.bin"), data);
        auto r = zt::run_shell("openssl enc -aes-256-cbc -nopad -K " + key + " -iv " + iv + " -in i.bin -out o.bin", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("o.bin"));
    }

    std::string openssl_sha256(const bytes& data)
    {
        zt::write_file(path("i.bin"), data);
        auto r = zt::run_shell("openssl dgst -sha256 -binary -out o.bin i.bin", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::to_hex(zt::read_file(path("o.bin")));
    }

    // The stream's view of the file from its current position to the end; the position stays.
    static bytes stream_rest(FILE* f)
    {
        long at = ftell(f);
        bytes out;
        uint8_t b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) out.insert(out.end(), b, b + n);
        fseek(f, at, SEEK_SET);
        return out;
    }
};

bytes units_by_mbedtls(const bytes& data, const uint8_t key[32], bool encrypt)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    if (encrypt)
        mbedtls_aes_setkey_enc(&aes, key, 256);
    else
        mbedtls_aes_setkey_dec(&aes, key, 256);
    bytes out(data.size());
    for (size_t at = 0; at < data.size(); at += 2048) {
        uint8_t iv[16] = {};
        size_t n = std::min<size_t>(2048, data.size() - at);
        mbedtls_aes_crypt_cbc(&aes, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, n, iv, &data[at], &out[at]);
    }
    mbedtls_aes_free(&aes);
    return out;
}

TEST_F(bulk_pieces, chain_units_and_digest_over_several_pieces)
{
    const bytes front = zt::pattern_bytes(head, 3), plain = zt::pattern_bytes(region, 4);
    bytes file = front;
    file.insert(file.end(), plain.begin(), plain.end());
    uint8_t record[zet_aes_record_size];
    for (size_t i = 0; i < sizeof record; ++i) record[i] = uint8_t(0xA0 + i);
    const std::string key = zt::to_hex(record, 32), iv = zt::to_hex(record + 32, 16);

    zt::write_file(path("f.bin"), file);
    zet_file_ptr f = zet_open(path("f.bin").c_str(), "rb+");
    ASSERT_TRUE(f);
    // A read before the call fills the stream's buffer with the old bytes of the region.
    uint8_t peek[16];
    ASSERT_EQ(fread(peek, 1, sizeof peek, f.get()), sizeof peek);
    ASSERT_EQ(fseek(f.get(), long(head), SEEK_SET), 0);

    // One chain with the record's IV.
    ASSERT_EQ(zet_file_aes(f.get(), int(region), record, 1), 0);
    EXPECT_EQ(ftell(f.get()), long(head));
    const bytes chained = openssl_cbc(key, iv, plain);
    EXPECT_TRUE(stream_rest(f.get()) == chained) << "the stream reads the rewritten region";

    uint8_t digest[32];
    ASSERT_EQ(zet_file_sha2(f.get(), digest, 0), 0);
    EXPECT_EQ(zt::to_hex(digest, 32), openssl_sha256(chained));
    ASSERT_EQ(zet_file_sha2(f.get(), digest, int(mib + 16)), 0);
    EXPECT_EQ(zt::to_hex(digest, 32),
              openssl_sha256(bytes(chained.begin(), chained.begin() + long(mib + 16))));
    EXPECT_EQ(ftell(f.get()), long(head));

    ASSERT_EQ(zet_file_aes(f.get(), int(region), record, 0), 0);
    EXPECT_TRUE(stream_rest(f.get()) == plain);

    // Units of 2048 bytes, each from a zero IV, to the end of the file; and back.
    ASSERT_EQ(zet_file_aes_m3(f.get(), record, 1), 0);
    EXPECT_TRUE(stream_rest(f.get()) == units_by_mbedtls(plain, record, true));
    ASSERT_EQ(zet_file_aes_m3(f.get(), record, 0), 0);
    f.reset();
    EXPECT_TRUE(zt::read_file(path("f.bin")) == file) << "the front stays, the region is plain again";
}

}  // namespace
