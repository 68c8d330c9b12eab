// SPDX-License-Identifier: Apache-2.0
// The artefact checks as a signing command would call them on its output before committing it:
// over bytes in memory, with the keys of a package, drawing no random number, and reading nothing
// beyond the buffer they are handed (each one is a heap buffer of exactly its size).
#include <cstdlib>
#include <string>

#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "format/artefact_check.h"
#include "crypto/rsa_verify.h"
#include "format/key_package.h"
#include "verify/verify_errors.h"

namespace {

using zt::bytes;
using zt::fixture;

// The keys of a package as --sigchk --input takes them.
struct package_keys {
    bytes file;
    uint8_t key_data[key_data::max_block] = {};
    uint8_t aes[48] = {};
    zet_artefact_keys keys;

    explicit package_keys(const std::string& path) : file(zt::read_file(path))
    {
        key_record_hdr rec = {};
        zet_build_key_record(zet_key_generation::third, 1, {file.data(), key_package::keymax_offset}, key_data, &rec, 0,
                             nullptr);
        std::copy(file.begin() + key_package::aes_offset, file.end(), aes);
        keys.keymax = {file.data() + key_package::keymax_offset, key_package::keymax_size};
        keys.user_key = key_data + key_data::desc_block_third_generation;
        keys.aes = aes;
    }
};

class artefact_check : public zt::scratch_test {
protected:
    void make(const std::vector<std::string>& args)
    {
        auto r = zt::run_program(args, dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

TEST_F(artefact_check, checks_draw_nothing_and_stay_inside_their_buffers)
{
    const std::string pkg = fixture("packages/rsa2048.pkg");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(10000, 1));
    zt::write_file(path("bl31.bin"), zt::pattern_bytes(3000, 2));
    make({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg, "--output", "bl2.sig"});
    make({"--bl2enc", "--input", "bl2.sig", "--aeskey", pkg, "--output", "bl2.enc"});
    make({"--bl3sig", "--input", "bl31.bin", "--zetuserkey", pkg, "--type", "bl31", "--output", "bl31.sig"});
    make({"--binsig", "--input", "bl31.bin", "--zetuserkey", pkg, "--output", "app.sig"});
    package_keys k(pkg);

    for (const char* f : {"bl2.sig", "bl2.enc", "bl31.sig", "app.sig"}) {
        SCOPED_TRACE(f);
        const bytes good = zt::read_file(path(f));
        srand(7);
        const int expected = rand();
        srand(7);
        zet_run_fill_source().reseed(7);
        zet_artefact_result result;
        EXPECT_EQ(zet_artefact_check(good, k.keys, result, zet_reporter()), 0);
        EXPECT_EQ(rand(), expected) << "a check drew a random number";
        EXPECT_EQ(zet_run_fill_source().next_int(), zet_fill_source(7).next_int()) << "a check drew a fill byte";
        EXPECT_FALSE(result.parts.empty());

        // Every prefix fails without reading past its end; a step of 97 meets every part.
        for (size_t n = 0; n < good.size(); n += 97) {
            const bytes cut(good.begin(), good.begin() + long(n));
            zet_artefact_result r;
            testing::internal::CaptureStdout();
            EXPECT_NE(zet_artefact_check(cut, k.keys, r, zet_reporter()), 0) << n;
            testing::internal::GetCapturedStdout();
        }
    }
}

TEST_F(artefact_check, second_generation_bl3x_images_open_with_their_listed_key)
{
    package_keys k(fixture("packages/rsa2048.pkg"));
    // The keymax lists the test keys of every length as user keys, not the 2048-bit root key.
    const struct {
        const char* key;
        int code;
    } cases[] = {{"keys/rsa1024.k1a", 0},
                 {"keys/rsa2048.k2a", 0},
                 {"keys/rsa4096.k4a", 0},
                 {"keymax/rsa2048e3.k2a", ZET_E_ART_KEY_NOT_LISTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const bytes good = zt::sealed_bl3_image(zt::pattern_bytes(5000, 3), c.key);
        zet_artefact_result result;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zet_bl3_image_check(good, k.keys, result, zet_reporter()), c.code);
        EXPECT_EQ(zet_artefact_check(good, k.keys, result, zet_reporter()), c.code);
        testing::internal::GetCapturedStdout();
        if (c.code) continue;
        EXPECT_STREQ(result.kind, "second-generation BL3x image");
        // The sealed block, the encrypted payload and its moved first sector, and the length.
        for (size_t at : {size_t(1168 + 100), size_t(1168 + 512 + 10), good.size() - 10}) {
            bytes bad = good;
            bad[at] ^= 1;
            zet_artefact_result r;
            EXPECT_NE(zet_bl3_image_check(bad, k.keys, r, zet_reporter()), 0) << at;
        }
        bytes longer = zt::cat(good, bytes(512, 0));
        zet_artefact_result r;
        EXPECT_EQ(zet_bl3_image_check(longer, k.keys, r, zet_reporter()), ZET_E_ART_SIZE);
    }

    // An image whose payload is itself one signed again fails on its payload, as in the third generation.
    const bytes twice = zt::sealed_bl3_image(zt::sealed_bl3_image(zt::pattern_bytes(5000, 3), "keys/rsa1024.k1a"), "keys/rsa1024.k1a");
    zet_artefact_result result;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zet_bl3_image_check(twice, k.keys, result, zet_reporter()), ZET_E_SECOND_GEN_NESTED);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(result.failed_part(), "payload");
    // The payload test says what it found through the reporter it is given, and a quiet one (a
    // proof's, --info's) keeps it off standard output with the same verdict.
    EXPECT_EQ(said, "zet log : the payload is a BL3x image (key record), signed or encrypted twice!\n");
    zet_artefact_result quiet_result;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zet_bl3_image_check(twice, k.keys, quiet_result, zet_reporter::quiet()), ZET_E_SECOND_GEN_NESTED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(quiet_result.failed_part(), "payload");
}

}  // namespace
