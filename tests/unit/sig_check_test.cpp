// SPDX-License-Identifier: Apache-2.0
// The pieces of the secure-boot check on images the signing commands wrote: the chain check on
// signed BL2 files, the second-generation object check on sealed BL3x files, and the
// third-generation stage check on --bl3sig3 images and on the co-processor image BL30 becomes.
// Every object is handed over in a heap buffer of exactly its size, so the sanitizer build catches
// any read beyond what the check was given.
#include <cstring>
#include <string>

#include "format/bl3x_image.h"
#include "commands/key_sources.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/key_file.h"
#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"

namespace {

using zt::slice;

using zt::bytes;
using zt::fixture;

const uint32_t bl30_uuid_word = get_le32(fip_uuids::images[0].b);

// Signs `digest` into `sig` with the key file at `key`, loaded as the commands load their keys;
// `length` receives the signature length.
void sign_with(const std::string& key, const uint8_t digest[32], uint8_t* sig, size_t* length = nullptr)
{
    zet_key_file k;
    ASSERT_EQ(zet_key_file_load_path(k, key, 1), 0);
    const zet_signer s = k.signer();
    if (length) *length = s.length;
    ASSERT_EQ(s.sign(digest, sig), 0);
}

void aes_cbc(bytes& data, size_t from, size_t len, const bytes& key, bool encrypt)
{
    zet_aes256_cbc aes;
    uint8_t iv[16] = {};
    ASSERT_EQ(aes.set_key(key.data(), encrypt), 0);
    ASSERT_EQ(aes.crypt(iv, data.data() + from, data.data() + from, len), 0);
}

class sig_check : public zt::scratch_test {
protected:
    void run(const std::vector<std::string>& args)
    {
        auto r = zt::run_program(args, dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // A key-mode signed BL2 file of the package (its keymax in front, signed with its user key).
    bytes signed_bl2(const std::string& package)
    {
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(30000, 2));
        run({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", fixture(package), "--output", "bl2.sig"});
        return zt::read_file(path("bl2.sig"));
    }

    // Signs the image at `h` of `f` again with `key` after a test changed it.
    static void resign(bytes& f, size_t h, const std::string& key)
    {
        sig_image_hdr hdr;
        std::memcpy(&hdr, &f[h], sizeof hdr);
        uint8_t digest[32];
        zet_sha256 sha;
        sha.update(&f[h], sizeof hdr);
        sha.update(&f[h + hdr.range2_start], hdr.range2_length);
        sha.finish(digest);
        sign_with(key, digest, &f[h + 64]);
    }

    static int chain(const bytes& f, size_t size, uint32_t* entry = nullptr, const uint8_t** signer = nullptr)
    {
        bytes exact(f.begin() + 16, f.begin() + 16 + long(size));  // exactly `size` bytes readable
        const uint8_t* s = nullptr;
        int ret = zet_sig_check_chain(exact.data(), exact.size(), nullptr, entry, &s, zet_reporter());
        if (signer) *signer = s ? f.data() + 16 + (s - exact.data()) : nullptr;
        return ret;
    }

    zet_sigchk_state st_;  // what the object checks are handed
};

TEST_F(sig_check, chain_of_signed_bl2_files_verifies_for_every_key_size_and_names_the_bl2_key)
{
    for (const char* pkg : {"packages/rsa1024.pkg", "packages/rsa2048.pkg", "packages/rsa4096.pkg"}) {
        SCOPED_TRACE(pkg);
        const bytes f = signed_bl2(pkg);
        ASSERT_EQ(f.size(), 65536u);
        uint32_t entry = 1;
        const uint8_t* signer = nullptr;
        EXPECT_EQ(chain(f, f.size() - 16, &entry, &signer), 0);
        EXPECT_EQ(entry, 4080u) << "keymax image length plus the BL2 payload offset";
        EXPECT_EQ(signer, f.data() + sigchk::bl2_key);
        EXPECT_EQ(zet_sig_check_chain(f.data() + 16, f.size() - 16, nullptr, nullptr, nullptr, zet_reporter()), 0);
    }

    // A digest-only BL2 file: only its digest is compared, and no key stands behind it.
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(3000, 3));
    run({"--bl2sig", "--input", "bl2.bin", "--output", "plain.pkg"});
    bytes plain = zt::read_file(path("plain.pkg"));
    uint32_t entry = 1;
    const uint8_t* signer = plain.data();
    testing::internal::CaptureStdout();
    EXPECT_EQ(chain(plain, plain.size() - 16, &entry, &signer), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zet log : normal check Ln = 3\n");
    EXPECT_EQ(entry, 4080u);
    EXPECT_EQ(signer, nullptr);
    plain[5000] ^= 1;
    EXPECT_EQ(chain(plain, plain.size() - 16), ZET_E_CHAIN_DIGEST);
}

TEST_F(sig_check, chain_refuses_every_broken_field_at_its_own_step)
{
    const bytes good = signed_bl2("packages/rsa2048.pkg");
    const std::string root = fixture("keymax/rsa2048e3.k2a");  // signed the packages' keymax
    constexpr size_t h = 16, h2 = 2264;                        // keymax image, BL2 image
    auto u32 = [](size_t at, uint32_t v) { return [=](bytes& f) { put_le32(&f[at], v); }; };
    auto flip = [](size_t at) { return [=](bytes& f) { f[at] ^= 1; }; };
    auto resigned = [&](std::function<void(bytes&)> change) {
        return [=](bytes& f) {
            change(f);
            resign(f, h, root);
        };
    };
    auto bodies = [](size_t matrix) {
        return [=](bytes& f) {
            for (size_t i = 0; i < 4; ++i) f[matrix + 16 + 48 * i + 16] ^= 0xFF;
        };
    };
    const struct {
        const char* what;
        std::function<void(bytes&)> change;
        int code;
    } cases[] = {
        {"magic", flip(h), ZET_E_CHAIN_MAGIC},
        {"byte 10", [](bytes& f) { f[h + 10] = 2; }, ZET_E_CHAIN_FIXED10},
        {"byte 11", [](bytes& f) { f[h + 11] = 0; }, ZET_E_CHAIN_FIXED11},
        {"header length", [](bytes& f) { f[h + 8] = 63; }, ZET_E_CHAIN_HEADER_LENGTH},
        {"signature offset", u32(h + 20, 65), ZET_E_CHAIN_SIG_OFFSET},
        {"signature type 4", u32(h + 16, 4), ZET_E_CHAIN_SIG_TYPE},
        {"signature slot 100", u32(h + 24, 100), ZET_E_CHAIN_SIG_SLOT},
        {"second range past the end", u32(h + 44, 65520), ZET_E_CHAIN_RANGE},
        {"second range of 2^32 - 1", u32(h + 44, 0xFFFFFFFF), ZET_E_CHAIN_RANGE},
        {"keymax signature", flip(h + 64 + 100), ZET_E_CHAIN_SIGNATURE},
        {"root matrix byte", flip(1900), ZET_E_CHAIN_SIGNATURE},
        {"BL2 payload byte", flip(5000), ZET_E_CHAIN_SIGNATURE},
        {"BL2 key modulus", flip(sigchk::bl2_key + 3), ZET_E_CHAIN_SIGNATURE},
        {"BL2 image made digest-only", u32(h2 + 16, 0), ZET_E_CHAIN_DIGEST},
        {"key record data offset past the end", u32(h + 576 + 24, 65000), ZET_E_CHAIN_KEY_RANGE},
        {"key area offset past the end", u32(h + 36, 0xFFFFFFF0), ZET_E_CHAIN_KEY_RANGE},
        {"re-signed: root matrix magic", resigned(flip(1848)), ZET_E_CHAIN_ROOT_MATRIX},
        {"re-signed: no root digest is the signer's", resigned(bodies(1848)), ZET_E_CHAIN_NOT_ROOT_KEY},
        {"re-signed: no user digest is the BL2 key's", resigned(bodies(2056)), ZET_E_CHAIN_KEY_NOT_LISTED},
        {"re-signed: keymax pair past the end", resigned(u32(h + 52, 65400)), ZET_E_CHAIN_KEYMAX_RANGE},
        {"re-signed: keymax image length past the end", resigned(u32(h + 4, 70000)), ZET_E_CHAIN_SHORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes f = good;
        c.change(f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(chain(f, f.size() - 16), c.code);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.code == ZET_E_CHAIN_SIGNATURE) {
            EXPECT_EQ(out, "zet log : sig check failed...\n");
        }
        if (c.code == ZET_E_CHAIN_ROOT_MATRIX) {
            EXPECT_EQ(out, "zet log: check keymax of root key fail!\n");
        }
        if (c.code == ZET_E_CHAIN_NOT_ROOT_KEY) {
            EXPECT_EQ(out.rfind("zet log: PUK is not a valid root key!\nzet log : keymax...\n40 4B 4D 58 ", 0), 0u)
                << out;
            EXPECT_NE(out.find("\nzet log : PUK...\n"), std::string::npos) << out;
            EXPECT_EQ(out.substr(out.size() - 12), "\nzet log : \n");
        }
    }

    // Data that ends early is refused before anything past it is read.
    EXPECT_EQ(chain(good, 63), ZET_E_CHAIN_SHORT);
    EXPECT_EQ(chain(good, 2000), ZET_E_CHAIN_RANGE);
    EXPECT_EQ(chain(good, 2248 + 63), ZET_E_CHAIN_SHORT);
}

TEST(sig_check_names, entry_names_follow_the_first_uuid_word)
{
    const struct {
        uint32_t word;
        const char* name;
    } cases[] = {{0x0BECF95F, "BL20 "}, {0x3DFD6697, "BL30 "}, {0x6D08D447, "BL31 "}, {0x89E1D005, "BL32 "},
                 {0xA7EED0D6, "BL33 "}, {0xAABBCCDD, "BL00 "}, {0, "BL00 "}};
    for (const auto& c : cases) EXPECT_STREQ(zet_sig_entry_name(c.word), c.name) << std::hex << c.word;
}

// Second generation: the FIP area is an encrypted BL3x file sealed with the BL2 key whose payload
// lists each entry's key; an entry is a sealed BL3x file of the key listed for it.
class sig_check_v2 : public sig_check {
protected:
    // An encrypted BL3x file of `payload` (plain control block).
    static bytes encrypted(const bytes& payload)
    {
        bytes out;
        bool already = true;
        EXPECT_EQ(zet_bl3_encrypt(payload, {}, zt::fill(), out, &already), 0);
        EXPECT_FALSE(already);
        return out;
    }

    static void seal(bytes& f, const std::string& key)
    {
        zet_key_file k;
        ASSERT_EQ(zet_key_file_load_path(k, key, 1), 0);
        ASSERT_EQ(zet_ctrl_blk_seal_with(f.data(), k.signer(), zt::fill()), 0);
    }

    // A second-generation signed image of a stage: [key record | sealed encrypted file].
    bytes stage(const std::string& key, const bytes& payload = zt::pattern_bytes(3000, 9))
    {
        zet_key_file k;
        EXPECT_EQ(zet_key_file_load_path(k, fixture(key), 1), 0);
        const zet_signer signer = k.signer();
        bytes out;
        EXPECT_EQ(zet_bl3_seal(encrypted(payload), {&signer, k.bytes()}, zt::fill(), out), 0);
        return out;
    }

    void SetUp() override
    {
        sig_check::SetUp();
        bl2_ = signed_bl2("packages/rsa2048.pkg");
        const bytes s1024 = stage("keys/rsa1024.k1a"), s4096 = stage("keys/rsa4096.k4a");
        entry_ = slice(s1024, 1168, s1024.size() - 1168);
        entry4096_ = slice(s4096, 1168, s4096.size() - 1168);

        // Key blocks 3 and 7 carry the 1024- and 4096-bit keys; entry 0 names the first, entry 2
        // the second, entry 1 a key that is not there.
        payload_ = zt::pattern_bytes(second_generation_fip::table_end + 2000, 4);
        std::memset(&payload_[second_generation_fip::key_blocks], 0,
                    second_generation_fip::entry_count * second_generation_fip::key_block_size);
        std::copy(s1024.begin() + 88, s1024.begin() + 1168,
                  payload_.begin() + second_generation_fip::key_blocks + 3 * 1080);
        std::copy(s4096.begin() + 88, s4096.begin() + 1168,
                  payload_.begin() + second_generation_fip::key_blocks + 7 * 1080);
        std::copy(s1024.begin() + 1136, s1024.begin() + 1168, payload_.begin() + second_generation_fip::key_digests);
        std::copy(s4096.begin() + 1136, s4096.begin() + 1168,
                  payload_.begin() + second_generation_fip::key_digests + 64);
        fip_ = encrypted(payload_);
        seal(fip_, fixture("keys/rsa2048.k2a"));
        st_.bl2 = bl2_.data();
    }

    int check(bytes& d, int index, std::string* out = nullptr, size_t size = 0)
    {
        bytes exact(d.begin(), d.begin() + long(size ? size : d.size()));
        testing::internal::CaptureStdout();
        int ret = zet_second_generation_object_check(st_, exact.data(), exact.size(), index, zet_reporter());
        fflush(stdout);
        std::string o = testing::internal::GetCapturedStdout();
        if (out) *out = o;
        std::copy(exact.begin(), exact.end(), d.begin());
        return ret;
    }

    bytes bl2_, payload_, fip_, entry_, entry4096_;
};

TEST_F(sig_check_v2, fip_area_and_entries_pass_with_their_keys)
{
    std::string out;
    bytes fip = fip_;
    st_.fip_area = fip.data();
    ASSERT_EQ(check(fip, -1, &out), 0);
    EXPECT_EQ(out, "zet log : R2048 check pass!\n");
    bytes padded = payload_;
    padded.resize((payload_.size() + 511) / 512 * 512, 0);
    EXPECT_EQ(slice(fip, 0, padded.size()), padded) << "the FIP payload lies in plain at the area's start";

    bytes e = entry_;
    ASSERT_EQ(check(e, 0, &out), 0);
    EXPECT_EQ(out, "zet log : R1024 check pass!\n");
    EXPECT_EQ(zet_ctrl_blk_check(e.data()), 0) << "the unsealed block stands in front";
    EXPECT_EQ(slice(e, 512, e.size() - 512), slice(entry_, 512, e.size() - 512)) << "the payload stays encrypted";

    bytes e4 = entry4096_;
    EXPECT_EQ(check(e4, 2, &out), 0);
    EXPECT_EQ(out, "zet log : R4096 check pass!\n");
}

TEST_F(sig_check_v2, refusals_name_the_step_and_print_only_after_unsealing)
{
    bytes fip = fip_;
    st_.fip_area = fip.data();
    ASSERT_EQ(check(fip, -1), 0);

    const size_t p = entry_.size() - ctrl_blk::size;  // where the moved first sector lies
    const struct {
        const char* what;
        bytes data;
        int index;
        size_t size;
        int code;
        const char* printed;
    } cases[] = {
        {"plain control block", encrypted(zt::pattern_bytes(3000, 9)), 0, 0, ZET_E_SECOND_GEN_PLAIN, ""},
        {"no key block with the entry's digest", entry_, 1, 0, ZET_E_SECOND_GEN_NO_KEY, ""},
        {"sealed with another key than the listed one", entry_, 2, 0, ZET_E_CTRL_MAGIC,
         "zet log : R4096 check fail with ERR = 7002\n"},
        {"encrypted payload byte",
         [&] {
             bytes b = entry_;
             b[700] ^= 1;
             return b;
         }(),
         0, 0, ZET_E_SECOND_GEN_DIGEST, "zet log : R1024 check pass!\n"},
        {"payload that is a signed stage file", zt::tail(stage("keys/rsa1024.k1a", signed_bl2("packages/rsa2048.pkg")), 1168),
         0, 0, ZET_E_SECOND_GEN_NESTED,
         "zet log : R1024 check pass!\nzet log : the payload is a signed stage file, signed or encrypted twice!\n"},
        {"payload that is a BL3x image", zt::tail(stage("keys/rsa1024.k1a", stage("keys/rsa1024.k1a")), 1168), 0, 0,
         ZET_E_SECOND_GEN_NESTED,
         "zet log : R1024 check pass!\nzet log : the payload is a BL3x image (key record), signed or encrypted twice!\n"},
        {"shorter than a control block", entry_, 0, 511, ZET_E_SECOND_GEN_SHORT, ""},
        {"moved sector past the end", entry_, 0, p + 511, ZET_E_SECOND_GEN_PAYLOAD_RANGE, "zet log : R1024 check pass!\n"},
        {"index 10", entry_, 10, 0, ZET_E_SECOND_GEN_INDEX, ""},
        {"index -2", entry_, -2, 0, ZET_E_SECOND_GEN_INDEX, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes d = c.data;
        std::string out;
        EXPECT_EQ(check(d, c.index, &out, c.size), c.code);
        EXPECT_EQ(out, c.printed);
    }

    // A FIP area whose payload cannot hold the key tables, and the FIP area sealed with a key
    // other than BL2's.
    bytes small = encrypted(zt::pattern_bytes(4096, 5));
    seal(small, fixture("keys/rsa2048.k2a"));
    EXPECT_EQ(check(small, -1), ZET_E_SECOND_GEN_TABLE);
    bytes other = fip_;
    std::string out;
    bytes bl2_1024 = signed_bl2("packages/rsa1024.pkg");
    st_.bl2 = bl2_1024.data();
    EXPECT_NE(check(other, -1, &out), 0);
    EXPECT_EQ(out.rfind("zet log : R1024 check fail with ERR = ", 0), 0u) << out;
    st_.bl2 = nullptr;
    EXPECT_EQ(check(other, -1), ZET_E_SIGCHK_STATE);
}

// Third generation: a stage is the signature block and payload of a --bl3sig3 image, checked
// with the key and AES key of its information block.
class third_generation_sig_check : public sig_check {
protected:
    void SetUp() override
    {
        sig_check::SetUp();
        bl2_ = signed_bl2("packages/rsa2048.pkg");
        aes_ = zt::read_file(fixture("packages/aes.key"));
        aes_.resize(sigchk::aes_record, 0);
        hdr_.assign(fip_hdr::size, 0);
        root_hash_.assign(32, 0);
        ASSERT_EQ(zet_load_sha2_from_keymax(bl2_.data(), root_hash_.data(), keymax::root), 0);
        st_.bl2 = bl2_.data();
        st_.aes = aes_.data();
        st_.fip_header = hdr_.data();
        st_.root_hash = root_hash_.data();
    }

    // Makes `image` (a third-generation image) the entry `index` of the header: its UUID and an
    // information block with its key data and the packages' AES key. Returns the entry data.
    bytes enter(const bytes& image, int index, uint32_t uuid_word, size_t data_from)
    {
        uint8_t* e = &hdr_[fip_hdr::image_entry(index)];
        put_le32(e, uuid_word);
        uint8_t* info = &hdr_[fip_hdr::info_block(index)];
        std::copy(aes_.begin(), aes_.begin() + 32, info + fip_info::aes_key);
        std::copy(image.begin() + 88, image.begin() + 88 + 1036, info + fip_info::key_material);
        return slice(image, data_from, image.size() - data_from);
    }

    bytes bl31(const char* pkg)
    {
        zt::write_file(path("bl31.bin"), zt::pattern_bytes(7000, 6));
        run({"--bl3sig3", "--input", "bl31.bin", "--zetuserkey", fixture(pkg), "--type", "bl31", "--output",
             "bl31.sig"});
        return zt::read_file(path("bl31.sig"));
    }

    // BL30 as the boot loader signing wraps it: signed and encrypted as a co-processor image,
    // then put unsigned into a BL3x image.
    bytes bl30()
    {
        zt::write_file(path("bl30.bin"), zt::pattern_bytes(9000, 7));
        const std::string pkg = fixture("packages/rsa2048.pkg");
        run({"--bl30sig", "--input", "bl30.bin", "--zetuserkey", pkg, "--output", "bl30.r57"});
        run({"--bl30enc", "--input", "bl30.r57", "--aeskey", pkg, "--output", "bl30.enc"});
        run({"--bl3sig3", "--input", "bl30.enc", "--type", "bl30", "--output", "bl30.bl3"});
        return zt::read_file(path("bl30.bl3"));
    }

    int check(const bytes& d, int index, std::string* out = nullptr)
    {
        bytes exact = d;
        testing::internal::CaptureStdout();
        int ret = zet_third_generation_object_check(st_, exact.data(), exact.size(), index, zet_reporter());
        fflush(stdout);
        std::string o = testing::internal::GetCapturedStdout();
        if (out) *out = o;
        return ret;
    }

    bytes bl2_, aes_, hdr_, root_hash_;
};

TEST_F(third_generation_sig_check, stages_pass_with_the_key_and_aes_key_of_their_information_block)
{
    const struct {
        const char* pkg;
        const char* line;
    } cases[] = {{"packages/rsa1024.pkg", "zet log : R-1024 check pass!\n"},
                 {"packages/rsa2048.pkg", "zet log : R-2048 check pass!\n"},
                 {"packages/rsa4096.pkg", "zet log : R-4096 check pass!\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pkg);
        const bytes data = enter(bl31(c.pkg), 1, 0x6D08D447, 1168);
        std::string out;
        EXPECT_EQ(check(data, 1, &out), 0);
        EXPECT_EQ(out, c.line);
    }
    const bytes data = enter(bl30(), 0, bl30_uuid_word, 1824);
    std::string out;
    EXPECT_EQ(check(data, 0, &out), 0);
    EXPECT_EQ(out, "zet log : R-2048 check pass!\n");
}

TEST_F(third_generation_sig_check, damaged_stages_fail_at_their_step)
{
    const bytes image = bl31("packages/rsa4096.pkg");
    const bytes data = enter(image, 1, 0x6D08D447, 1168);

    // A signature block re-signed with the stage key after its payload length was set to 2^63.
    bytes huge = data;
    aes_cbc(huge, 0, huge.size(), aes_, false);
    put_le64(&huge[bl3_sig_blk::payload_len], uint64_t(1) << 63);
    {
        uint8_t digest[32];
        zet_sha256_digest(&huge[16], 640 - 512, digest);
        sign_with(fixture("keys/rsa4096.k4a"), digest, &huge[656 - 512]);
    }
    aes_cbc(huge, 0, huge.size(), aes_, true);

    auto changed = [&](std::function<void(bytes&)> f) {
        bytes b = data;
        f(b);
        return b;
    };
    const struct {
        const char* what;
        bytes d;
        int code;
    } cases[] = {
        {"signed byte of the signature block", changed([](bytes& b) { b[40] ^= 1; }), ZET_E_THIRD_GEN_SIGNATURE},
        {"signature byte", changed([](bytes& b) { b[600] ^= 1; }), ZET_E_THIRD_GEN_SIGNATURE},
        {"last payload byte", changed([](bytes& b) { b.back() ^= 1; }), ZET_E_THIRD_GEN_DIGEST},
        {"payload length 2^63", huge, ZET_E_THIRD_GEN_PAYLOAD_RANGE},
        {"shorter than a signature block", slice(data, 0, 640), ZET_E_THIRD_GEN_SHORT},
        {"not whole AES blocks", slice(data, 0, 1000), ZET_E_THIRD_GEN_ALIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(check(c.d, 1, &out), c.code);
        EXPECT_EQ(out, "zet log : R-4096 check fail!\n");
    }

    // Another AES key in the information block, or another stage's key.
    hdr_[fip_hdr::info_block(1) + fip_info::aes_key] ^= 1;
    EXPECT_EQ(check(data, 1), ZET_E_THIRD_GEN_SIGNATURE);
    hdr_[fip_hdr::info_block(1) + fip_info::aes_key] ^= 1;
    enter(bl31("packages/rsa2048.pkg"), 1, 0x6D08D447, 1168);
    EXPECT_EQ(check(data, 1), ZET_E_THIRD_GEN_SIGNATURE);
    EXPECT_EQ(check(data, 4), ZET_E_THIRD_GEN_INDEX);
    st_.fip_header = nullptr;
    EXPECT_EQ(check(data, 1), ZET_E_SIGCHK_STATE);
}

TEST_F(third_generation_sig_check, bl30_is_checked_as_a_chain_under_the_patterns_root_key_hash)
{
    const bytes data = enter(bl30(), 0, bl30_uuid_word, 1824);
    auto changed = [&](size_t at) {
        bytes b = data;
        b[at] ^= 1;
        return b;
    };
    // A flipped ciphertext byte garbles its 16-byte block and flips one byte of the next.
    const struct {
        const char* what;
        bytes d;
        int code;
    } cases[] = {
        {"root matrix", changed(1848 + 40), ZET_E_THIRD_GEN_BL30_ROOT_HASH},
        {"keymax signature", changed(16 + 64 + 40), ZET_E_CHAIN_SIGNATURE},
        {"BL30 payload", changed(4096 + 3000), ZET_E_CHAIN_SIGNATURE},
        {"shorter than the keymax", slice(data, 0, 2256), ZET_E_THIRD_GEN_SHORT},
        {"not whole AES blocks", slice(data, 0, 4100), ZET_E_THIRD_GEN_ALIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.d, 0), c.code);
    }
    root_hash_[0] ^= 1;
    std::string out;
    EXPECT_EQ(check(data, 0, &out), ZET_E_THIRD_GEN_BL30_ROOT_HASH);
    EXPECT_EQ(out, "zet log : R-2048 check fail!\n");
}

}  // namespace

// The whole check in memory: the keys of a plain pattern (as --efsgen --debug writes it beside the
// encrypted one) and a boot loader from --bootsig, neither of them a file the check opens.
TEST_F(sig_check, whole_check_over_buffers_with_the_keys_of_a_plain_pattern)
{
    const std::string pkg = fixture("packages/rsa2048.pkg");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
    zt::write_file(path("bl33.bin"), zt::pattern_bytes(9000, 2));
    run({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
    run({"--bl3sig", "--input", "bl33.bin", "--output", "bl33.pkg"});
    run({"--bootmk", "--bl2", "bl2.pkg", "--bl33", "bl33.pkg", "--output", "boot.bin"});
    run({"--bootsig", "--input", "boot.bin", "--zetuserkey", pkg, "--output", "boot.sig"});
    auto r = zt::run_program({"--efsgen", "--zetuserkey", pkg, "--output", "p.efuse", "--debug", "enable"}, dir(), zt::device_env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const bytes plain = zt::read_file(path("p.efuse.debug"));
    const bytes image = zt::read_file(path("boot.sig"));

    zet_sigchk_keys keys;
    ASSERT_EQ(zet_sigchk_keys_from_pattern(plain.data(), plain.size(), keys), 0);
    EXPECT_EQ(bytes(keys.aes, keys.aes + 32), zt::read_file(fixture("packages/aes.key")));
    EXPECT_EQ(bytes(keys.aes + 32, keys.aes + 48), bytes(16, 0)) << "the IV is zero";
    for (bool v3 : {true, false}) {
        bytes b = image;
        testing::internal::CaptureStdout();
        const int ret = zet_secure_boot_check(keys, b, v3, nullptr, nullptr, zet_reporter());
        const std::string out = testing::internal::GetCapturedStdout();
        if (v3) {
            EXPECT_EQ(ret, 0) << out;
            EXPECT_EQ(out, "zet log : BL2 check=0 entry=0xff0\n\nFIP HDR zet log : R-2048 check pass!\n"
                           "BL33 zet log : R-2048 check pass!\n");
        } else {
            EXPECT_NE(ret, 0) << "a third-generation header is no second-generation FIP area";
        }
    }

    // Patterns of another size give no keys; images without a whole BL2 area are refused before
    // anything is read.
    for (size_t n : {size_t(0), size_t(511), size_t(513), size_t(1024)}) {
        bytes p(n, 0);
        EXPECT_EQ(zet_sigchk_keys_from_pattern(p.data(), p.size(), keys), ZET_E_SIGCHK_PATTERN) << n;
    }
    for (size_t n : {size_t(0), size_t(1), size_t(65535)}) {
        bytes b(image.begin(), image.begin() + long(n));
        EXPECT_EQ(zet_secure_boot_check(keys, b, true, nullptr, nullptr, zet_reporter()), ZET_E_SIGCHK_UBOOT_SHORT) << n;
    }
}
