// SPDX-License-Identifier: Apache-2.0
// The boot loader's steps print through the reporter they are handed: a loud one gives the lines of
// the log, a quiet one (a proof of an output, --info) prints nothing and gives the same verdict,
// with no quiet scope around the call.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "commands/key_sources.h"
#include "format/boot_errors.h"
#include "format/boot_loader.h"
#include "format/boot_loader_artefact.h"
#include "format/boot_loader_check.h"
#include "format/key_package.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "util/reporter.h"
#include "verify/verify_errors.h"

namespace {

using zt::bytes;

class boot_loader_reporter : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        pkg_path = path("user.pkg");
        zt::write_file(pkg_path, zt::read_file(zt::fixture(zt::package_fixture)));
        zt::make_digest_only_boot_loader(dir());
        ASSERT_EQ(zt::run_in_process({"--bootsig", "--input", path("u-boot.bin"), "--zetuserkey", pkg_path, "--output",
                                      path("u.signed")}),
                  0);
        ASSERT_EQ(zet_key_package_load(pkg_path, package, 1, zt::fill()), 0);
        ASSERT_EQ(zet_package_artefact_keys_make(package.bytes, keys), 0);
    }

    // What `step` returns and prints with `reporter`.
    static std::pair<int, std::string> printed(const std::function<int(const zet_reporter&)>& step,
                                               const zet_reporter& reporter)
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
        const int ret = step(reporter);
        fflush(stdout);
        return {ret, testing::internal::GetCapturedStdout()};
    }

    std::string pkg_path;
    zet_key_package package;
    zet_package_artefact_keys keys;
};

TEST_F(boot_loader_reporter, each_step_prints_its_lines_through_the_reporter_it_is_given)
{
    const bytes digest_only = zt::read_file(path("u-boot.bin"));
    const bytes signed_image = zt::read_file(path("u.signed"));
    bytes damaged = signed_image;
    damaged[65536 + 100] ^= 1;
    const bytes bl2 = zt::read_file(path("bl2.pkg"));
    const bytes short_stage(100, 0);

    const struct {
        const char* name;
        std::function<int(const zet_reporter&)> step;
        int code;
        std::string line;  // a line the loud reporter prints
    } cases[] = {
        {"boot loader check of a signed image",
         [&](const zet_reporter& r) {
             zet_artefact_result result;
             return zet_boot_loader_check(signed_image, keys.keys, result, r);
         },
         0, "zet log : BL2 check=0 entry="},
        {"boot loader check of a damaged header",
         [&](const zet_reporter& r) {
             zet_artefact_result result;
             return zet_boot_loader_check(damaged, keys.keys, result, r);
         },
         ZET_E_THIRD_GEN_SIGNATURE, "\nFIP HDR zet log : R-2048 check fail!\n"},
        {"chain check of a digest-only BL2 area",
         [&](const zet_reporter& r) {
             return zet_sig_check_chain(digest_only.data() + 16, 65536 - 16, nullptr, nullptr, nullptr, r);
         },
         0, "zet log : normal check Ln = 3\n"},
        {"re-signing a signed image",
         [&](const zet_reporter& r) {
             zet_boot_image out;
             return zet_boot_sign(signed_image, package, "u.signed", zt::fill(), out, r);
         },
         ZET_E_BOOTSIG_NOT_DIGEST_ONLY, "zet log : error! [u.signed] is not a digest-only boot loader!\n"},
        {"assembling a stage shorter than its entry data",
         [&](const zet_reporter& r) {
             zet_boot_make_request req;
             req.bl2 = bl2;
             req.stages[1] = &short_stage;
             req.stage_names[1] = "short.img";
             zet_boot_image out;
             return zet_boot_make(req, zt::fill(), out, r);
         },
         ZET_E_BOOTMK_STAGE_SHORT, "zet log : error! BL31 image [short.img] is shorter than its entry data start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loud = printed(c.step, zet_reporter());
        const auto quiet = printed(c.step, zet_reporter::quiet());
        EXPECT_EQ(loud.first, c.code);
        EXPECT_EQ(quiet.first, loud.first);
        EXPECT_NE(loud.second.find(c.line), std::string::npos) << loud.second;
        EXPECT_EQ(quiet.second, "");
    }
}

}  // namespace
