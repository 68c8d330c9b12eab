// SHA-256 over file regions and AES-256-CBC over file regions in place, checked against the
// openssl and sha256sum command lines; the two header time stamps.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/test_support.h"
#include "util/file_handle.h"
#include "util/region_crypto.h"
#include "util/time_stamp.h"
#include "util/util_errors.h"

namespace {

using zt::slice;

using zt::bytes;

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class region_crypto : public zt::scratch_test {
protected:
    // Writes data under name in the test's scratch directory and returns the full path. Reusing a
    // name replaces the earlier content, which the helpers below rely on for sum.in and enc.in.
    std::string make(const std::string& name, const bytes& data)
    {
        std::string p = path(name);
        zt::write_file(p, data);
        return p;
    }

    // SHA-256 of `data` as sha256sum computes it, in lower-case hex.
    std::string sha256sum(const bytes& data)
    {
        make("sum.in", data);
        // The command runs inside the scratch directory, so the bare file name is enough. The
        // output line starts with the 64 hex digits, followed by the file name that substr cuts
        // off.
        auto r = zt::run_shell("sha256sum sum.in", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 64);
    }

    // AES-256-CBC of `data` (a multiple of 16 bytes) by the openssl command, without padding.
    bytes openssl_cbc(const bytes& data, const uint8_t key[32], const uint8_t iv[16], bool encrypt)
    {
        make("enc.in", data);
        // Without -nopad, openssl would add a block when encrypting and expect one when
        // decrypting, and the result could not match an in-place rewrite of equal length.
        auto r = zt::run_shell(std::string("openssl enc -aes-256-cbc -nopad") + (encrypt ? "" : " -d") + " -K " +
                                   zt::to_hex(key, 32) + " -iv " + zt::to_hex(iv, 16) + " -in enc.in -out enc.out",
                               dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("enc.out"));
    }

    // Independent 2048-byte units, each AES-256-CBC with a zero IV, by the openssl command.
    bytes openssl_units(const bytes& data, const uint8_t key[32], bool encrypt)
    {
        const uint8_t zero_iv[16] = {};
        bytes out;
        for (size_t at = 0; at < data.size(); at += 2048) {
            // Each unit is a separate openssl run with the zero IV, so no chaining crosses a unit
            // boundary. The last unit may be short: 4112 bytes give units of 2048, 2048 and 16.
            bytes unit = openssl_cbc(slice(data, at, std::min<size_t>(2048, data.size() - at)), key, zero_iv, encrypt);
            out.insert(out.end(), unit.begin(), unit.end());
        }
        return out;
    }
};

TEST_F(region_crypto, digests_match_sha256sum_for_whole_files_and_regions)
{
    // Longer than one 64 KiB read piece.
    const bytes data = zt::pattern_bytes(70000);
    std::string p = make("data", data);
    zet_file_ptr f = zet_open(p.c_str(), "rb");
    ASSERT_TRUE(f);
    uint8_t digest[32];

    // The digest starts at the stream's current position, and a len of 0 means up to the end of
    // the file. Offset 16 with len 0 therefore covers 69984 bytes, and offset 69984 with len 16
    // ends exactly at the end.
    struct {
        long at;
        int len;
        size_t covered;
    } cases[] = {{0, 0, 70000}, {4096, 1040, 1040}, {16, 0, 70000 - 16}, {69984, 16, 16}};
    for (const auto& c : cases) {
        fseek(f.get(), c.at, SEEK_SET);
        ASSERT_EQ(zet_file_sha2(f.get(), digest, c.len), 0) << c.at;
        EXPECT_EQ(zt::to_hex(digest, 32), sha256sum(slice(data, size_t(c.at), c.covered))) << c.at;
        EXPECT_EQ(ftell(f.get()), c.at);
    }

    ASSERT_EQ(zet_file_sha2_tqv(p.c_str(), digest), 0);
    EXPECT_EQ(zt::to_hex(digest, 32), sha256sum(data));

    // An empty file is valid input: its zero length counts as aligned, and the result is the
    // digest of no bytes.
    std::string empty = make("empty", {});
    ASSERT_EQ(zet_file_sha2_tqv(empty.c_str(), digest), 0);
    EXPECT_EQ(zt::to_hex(digest, 32), sha256sum({}));
}

TEST_F(region_crypto, digest_length_checks_leave_the_position_where_it_was)
{
    std::string p = make("odd", zt::pattern_bytes(1000));  // not a multiple of 16
    zet_file_ptr f = zet_open(p.c_str(), "rb");
    ASSERT_TRUE(f);
    uint8_t digest[32];

    // Alignment concerns the number of bytes covered, not the offset: 992 bytes from offset 8
    // pass, while 24 bytes from offset 0 fail. A negative length is a range error even when it is
    // a multiple of 16.
    struct {
        long at;
        int len;
        int code;
    } cases[] = {
        {0, 0, ZET_E_SHA2_ALIGN},     // the whole file, 1000 bytes
        {8, 0, 0},                    // the 992 bytes after offset 8 are aligned
        {0, 24, ZET_E_SHA2_ALIGN},
        {992, 16, ZET_E_SHA2_RANGE},  // only 8 bytes remain
        {0, -16, ZET_E_SHA2_RANGE},
    };
    for (const auto& c : cases) {
        fseek(f.get(), c.at, SEEK_SET);
        EXPECT_EQ(zet_file_sha2(f.get(), digest, c.len), c.code) << c.at << " " << c.len;
        EXPECT_EQ(ftell(f.get()), c.at);
    }
    EXPECT_EQ(zet_file_sha2(nullptr, digest, 0), ZET_E_SHA2_ARG);
    EXPECT_EQ(zet_file_sha2_tqv(p.c_str(), digest), ZET_E_SHA2_ALIGN);
    // The path variant uses one code for a file that cannot be opened, a null path and a null
    // digest. The alignment error above comes through with the code of the stream function.
    EXPECT_EQ(zet_file_sha2_tqv(path("nothing").c_str(), digest), ZET_E_SHA2_TQV_FILE);
    EXPECT_EQ(zet_file_sha2_tqv(nullptr, digest), ZET_E_SHA2_TQV_FILE);
    EXPECT_EQ(zet_file_sha2_tqv(p.c_str(), nullptr), ZET_E_SHA2_TQV_FILE);
}

TEST_F(region_crypto, aes_is_one_cbc_chain_with_the_record_iv_as_openssl_computes_it)
{
    const bytes head = zt::pattern_bytes(32, 1), plain = zt::pattern_bytes(4096, 2), tail = zt::pattern_bytes(48, 3);
    std::string p = make("f", concat({head, plain, tail}));
    const bytes record = zt::pattern_bytes(zet_aes_record_size, 4);
    // The record holds the 32-byte key first and the IV from byte 32 on. Passing both to openssl
    // gives the expected bytes for one chain over all 4096 bytes, with no restart at 2048.
    const bytes cipher = openssl_cbc(plain, record.data(), record.data() + 32, true);
    ASSERT_EQ(cipher.size(), plain.size());

    zet_file_ptr f = zet_open(p.c_str(), "rb+");
    ASSERT_TRUE(f);
    fseek(f.get(), 32, SEEK_SET);
    ASSERT_EQ(zet_file_aes(f.get(), 4096, record.data(), 1), 0);
    EXPECT_EQ(ftell(f.get()), 32);
    // The file is read back by its path while f is still open, so the rewritten bytes must have
    // left the stream's buffer before the call returns. Head and tail show that nothing outside
    // the region changed.
    EXPECT_EQ(zt::read_file(p), concat({head, cipher, tail}));

    // The record's IV was copied, not advanced, so the same record decrypts.
    ASSERT_EQ(zet_file_aes(f.get(), 4096, record.data(), 0), 0);
    EXPECT_EQ(ftell(f.get()), 32);
    // A length of 0 does nothing and succeeds, unlike in zet_file_sha2, where it stands for the
    // rest of the file.
    ASSERT_EQ(zet_file_aes(f.get(), 0, record.data(), 1), 0);
    EXPECT_EQ(zt::read_file(p), concat({head, plain, tail}));
    EXPECT_EQ(record, zt::pattern_bytes(zet_aes_record_size, 4));
}

TEST_F(region_crypto, aes_refusals_leave_file_and_position_unchanged)
{
    const bytes data = zt::pattern_bytes(4096 + 32);
    std::string p = make("f", data);
    const bytes record = zt::pattern_bytes(zet_aes_record_size, 4);
    zet_file_ptr f = zet_open(p.c_str(), "rb+");
    ASSERT_TRUE(f);

    // The file has 4128 bytes, so 4096 remain after offset 32 and a length of 4112 runs past the
    // end. Lengths of 24 and -16 are refused with the same code.
    struct {
        int len;
        const uint8_t* key;
        int code;
    } cases[] = {
        {4096 + 16, record.data(), ZET_E_AES_LENGTH},  // 4096 remain after offset 32
        {24, record.data(), ZET_E_AES_LENGTH},
        {-16, record.data(), ZET_E_AES_LENGTH},
        {16, nullptr, ZET_E_AES_ARG},
    };
    for (const auto& c : cases) {
        fseek(f.get(), 32, SEEK_SET);
        EXPECT_EQ(zet_file_aes(f.get(), c.len, c.key, 1), c.code) << c.len;
        EXPECT_EQ(ftell(f.get()), 32);
    }
    EXPECT_EQ(zet_file_aes(nullptr, 16, record.data(), 1), ZET_E_AES_ARG);
    // Closing the stream first flushes any pending write, so the comparison would also catch a
    // change that was still buffered.
    f.reset();
    EXPECT_EQ(zt::read_file(p), data);

    // A stream that cannot be written reports the failed rewrite.
    zet_file_ptr ro = zet_open(p.c_str(), "rb");
    ASSERT_TRUE(ro);
    // The length is valid here, as is the 4128-byte rest for the unit variant, so both calls get
    // past their length checks and fail only on writing.
    EXPECT_EQ(zet_file_aes(ro.get(), 4096, record.data(), 1), ZET_E_AES_IO);
    EXPECT_EQ(zet_file_aes_m3(ro.get(), record.data(), 1), ZET_E_AES_M3_IO);
    EXPECT_EQ(zt::read_file(p), data);
}

TEST_F(region_crypto, unit_aes_restarts_a_zero_iv_chain_every_2048_bytes_to_the_end)
{
    // Two full units and one 16-byte block make 4112 bytes, so the test covers both a restart
    // between full units and a short last one.
    const bytes head = zt::pattern_bytes(64, 1), plain = zt::pattern_bytes(2 * 2048 + 16, 2);
    bytes record = zt::pattern_bytes(zet_aes_record_size, 4);
    const bytes cipher = openssl_units(plain, record.data(), true);

    // Two records that differ only in their IV bytes give the same result.
    for (uint8_t iv_fill : {0x00, 0xC3}) {
        std::fill(record.begin() + 32, record.end(), iv_fill);
        std::string p = make("f", concat({head, plain}));
        zet_file_ptr f = zet_open(p.c_str(), "rb+");
        ASSERT_TRUE(f);
        fseek(f.get(), 64, SEEK_SET);
        ASSERT_EQ(zet_file_aes_m3(f.get(), record.data(), 1), 0);
        EXPECT_EQ(ftell(f.get()), 64);
        EXPECT_EQ(zt::read_file(p), concat({head, cipher})) << int(iv_fill);

        // No seek is needed before decrypting, because the call above put the position back to 64.
        ASSERT_EQ(zet_file_aes_m3(f.get(), record.data(), 0), 0);
        f.reset();
        EXPECT_EQ(zt::read_file(p), concat({head, plain}));
    }

    // From offset 8 the rest is not a multiple of 16.
    const bytes data = concat({head, plain});
    std::string p = make("f", data);
    zet_file_ptr f = zet_open(p.c_str(), "rb+");
    ASSERT_TRUE(f);
    fseek(f.get(), 8, SEEK_SET);
    EXPECT_EQ(zet_file_aes_m3(f.get(), record.data(), 1), ZET_E_AES_M3_ALIGN);
    EXPECT_EQ(ftell(f.get()), 8);
    EXPECT_EQ(zet_file_aes_m3(f.get(), nullptr, 1), ZET_E_AES_M3_ARG);
    EXPECT_EQ(zet_file_aes_m3(nullptr, record.data(), 1), ZET_E_AES_M3_ARG);
    f.reset();
    EXPECT_EQ(zt::read_file(p), data);
}

TEST_F(region_crypto, derived_key_aes_uses_sha256_of_the_first_16_record_bytes)
{
    const bytes plain = zt::pattern_bytes(2 * 2048 + 16, 2);
    const bytes original = zt::pattern_bytes(zet_aes_record_size, 4);
    std::string derived_hex = sha256sum(slice(original, 0, 16));
    const bytes derived = zt::from_hex(derived_hex);
    const bytes cipher = openssl_units(plain, derived.data(), true);

    std::string p = make("f", plain);
    zet_file_ptr f = zet_open(p.c_str(), "rb+");
    ASSERT_TRUE(f);
    // The call overwrites the first 32 bytes of the record with the derived key, so it gets a
    // copy. The 16 IV bytes after them stay as they were.
    bytes record = original;
    ASSERT_EQ(zet_file_aes_m4(f.get(), record.data(), 1), 0);
    EXPECT_EQ(ftell(f.get()), 0);
    EXPECT_EQ(zt::read_file(p), cipher);
    EXPECT_EQ(zt::to_hex(record.data(), 32), derived_hex);
    EXPECT_EQ(slice(record, 32, 16), slice(original, 32, 16));

    // The key is derived before the stream is looked at, also when the call fails.
    for (FILE* s : {(FILE*)nullptr, f.get()}) {
        bytes r = original;
        if (s) fseek(s, 8, SEEK_SET);
        EXPECT_EQ(zet_file_aes_m4(s, r.data(), 0), s ? ZET_E_AES_M4_ALIGN : ZET_E_AES_M4_ARG);
        EXPECT_EQ(zt::to_hex(r.data(), 32), derived_hex);
    }
    EXPECT_EQ(zet_file_aes_m4(f.get(), nullptr, 1), ZET_E_AES_M4_ARG);

    // Decrypting with a fresh copy of the original record restores the plain bytes.
    record = original;
    fseek(f.get(), 0, SEEK_SET);
    ASSERT_EQ(zet_file_aes_m4(f.get(), record.data(), 0), 0);
    f.reset();
    EXPECT_EQ(zt::read_file(p), plain);
}

// Sets an environment variable for one test and puts the old value back afterwards.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        // The old value is copied at once, since the pointer from getenv may not survive the
        // setenv below. had_ keeps a variable that was set but empty apart from one that was not
        // set. A null value removes the variable.
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        // The C library keeps its own zone state, and localtime_r need not reread TZ, so a change
        // takes effect reliably only after tzset.
        tzset();
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests in the process see the
    // old environment and zone.
    ~scoped_env()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
        tzset();
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

TEST(time_stamp, stamps_the_source_date_epoch_in_utc_at_their_offsets)
{
    scoped_env epoch("SOURCE_DATE_EPOCH", "1518312317");  // 2018-02-11 01:25:17 UTC
    // In POSIX notation the sign is reversed: XYZ-09 lies nine hours ahead of UTC. A stamp made
    // from local time would thus show a different hour and fail.
    scoped_env zone("TZ", "XYZ-09");                      // local time would be 10:25:17

    struct {
        int kind;
        size_t at;
        const char* text;
    } cases[] = {{0, 136, "AES-CBC2018/02/11 01:25:17"}, {1, 176, "RSA-SIG2018/02/11 01:25:17"}};
    for (const auto& c : cases) {
        bytes block(256, 0xEE);
        ASSERT_EQ(zet_set_blk_time_stamp(c.kind, block.data()), 0);
        bytes want(256, 0xEE);
        // Seven label characters, nineteen for date and time, and the terminator make 27 bytes.
        // Every other byte must keep the 0xEE fill, so a write outside the stamp shows up in the
        // comparison.
        memcpy(want.data() + c.at, c.text, 27);  // with its terminator
        EXPECT_EQ(block, want) << c.kind;
    }

    for (int kind : {2, -1}) {
        bytes block(256, 0xEE);
        EXPECT_EQ(zet_set_blk_time_stamp(kind, block.data()), ZET_E_STAMP_ARG);
        EXPECT_EQ(block, bytes(256, 0xEE));
    }
    EXPECT_EQ(zet_set_blk_time_stamp(0, nullptr), ZET_E_STAMP_ARG);
}

TEST(time_stamp, without_source_date_epoch_the_local_clock_is_used)
{
    scoped_env epoch("SOURCE_DATE_EPOCH", nullptr);
    scoped_env zone("TZ", "XYZ-09");
    bytes block(256, 0);
    // Retry across a second boundary so both sides read the same second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        ASSERT_EQ(zet_set_blk_time_stamp(1, block.data()), 0);
        // If the second changed during the call, the stamp may belong to either one, so the
        // attempt is dropped. Otherwise before is the second that was stamped, and formatting it
        // gives the exact text.
        if (time(nullptr) != before) continue;
        struct tm local;
        localtime_r(&before, &local);
        char want[64];
        strftime(want, sizeof want, "RSA-SIG%Y/%m/%d %H:%M:%S", &local);
        EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 176), want);
        return;
    }
    FAIL() << "the clock kept moving";
}

}  // namespace
