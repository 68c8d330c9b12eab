// SPDX-License-Identifier: Apache-2.0
// Where a boot loader fails its check, in words: the part (the BL2 area, the package header, an
// entry, the size, the upgrade signature) and what is wrong with it, as --sigchk --input prints it
// and as the proof of --bootsig gives it in its reason line.
#include <cstdlib>
#include <map>
#include <string>

#include "format/boot_errors.h"
#include "keys/output_proof.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/test_hooks.h"
#include "format/artefact_check.h"
#include "format/boot_loader_artefact.h"
#include "verify/verify_errors.h"

namespace {

using zt::bytes;
using zt::fixture;

class boot_loader_fault : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zet_output_fault::disarm();
        package = zt::read_file(fixture(zt::package_fixture));
        ASSERT_EQ(zet_package_artefact_keys_make(package, keys), 0);
    }
    void TearDown() override
    {
        unsetenv("ZET_DEVICE_KEY");
        zet_output_fault::disarm();
        zt::scratch_test::TearDown();
    }

    bytes package;
    zet_package_artefact_keys keys;
};

// The boot loaders no device boots, made before the boot commands refused to build them.
TEST_F(boot_loader_fault, a_stage_signed_twice_is_named_with_what_its_payload_is)
{
    const struct {
        const char* file;
        int code;
        std::string part;
    } cases[] = {
        {"verify/bootsig-twice.sig", ZET_E_SIGCHK_NESTED_STAGE,
         "BL2 area (its payload is an encrypted stage file, signed or encrypted twice)"},
        {"verify/signed-stage-bootsig.sig", ZET_E_THIRD_GEN_NESTED,
         "BL33 entry (its payload is an encrypted stage (its zero padding decrypts once more), signed or encrypted "
         "twice)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        zet_artefact_result result;
        EXPECT_EQ(zet_boot_loader_check(zt::read_file(fixture(c.file)), keys.keys, result, zet_reporter::quiet()), c.code);
        EXPECT_EQ(result.failed_part(), c.part);
        // The overall part keeps its line and the code of the whole check.
        ASSERT_FALSE(result.parts.empty());
        EXPECT_EQ(result.parts.back().name, "boot chain");
    }
}

// The check before flashing gives the same words in its reason line.
TEST_F(boot_loader_fault, sigchk_names_the_part_that_failed_in_its_reason)
{
    setenv("ZET_DEVICE_KEY", fixture(zt::device_key_fixture).c_str(), 1);
    const std::string pkg = path("user.pkg"), pattern = path("p.efuse");
    zt::write_file(pkg, package);
    ASSERT_EQ(zt::run_in_process({"--efsgen", "--zetuserkey", pkg, "--output", pattern}), 0);
    const struct {
        const char* file;
        int code;
        std::string what;
    } cases[] = {
        {"verify/bootsig-twice.sig", ZET_E_SIGCHK_NESTED_STAGE,
         "the BL2 area fails its check (code 8114): its payload is an encrypted stage file"},
        {"verify/signed-stage-bootsig.sig", ZET_E_SIGCHK_ENTRY_FAILED,
         "the BL33 entry fails its check (code 8170): its payload is an encrypted stage (its zero padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zt::run_in_process({"--sigchk", "--efuse", pattern, "--uboot", fixture(c.file)}), c.code);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(zet_failure().what.rfind(c.what, 0), 0u) << zet_failure().what;
        EXPECT_EQ(zet_failure().path, fixture(c.file));
    }
}

// --bootsig's proof of a damaged output names the part that failed and says in words what is wrong.
TEST_F(boot_loader_fault, the_proof_of_bootsig_names_the_part_and_what_is_wrong)
{
    zt::make_digest_only_boot_loader(dir());
    const std::string pkg = path("user.pkg");
    zt::write_file(pkg, package);
    const std::vector<std::string> args = {"--bootsig", "--input", path("u-boot.bin"), "--zetuserkey", pkg,
                                           "--output", path("u.signed")};
    const struct {
        long long byte;
        std::vector<std::string> words;
    } cases[] = {
        {65536 + 100, {"the package header (", "does not verify"}},
        {-600, {"the BL33 entry (the payload digest differs) check fails with code 8167"}},
        {-1, {"the upgrade signature (", "check fails with code 81"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        zet_output_fault::arm(0, c.byte);
        EXPECT_EQ(zt::run_in_process(args), ZET_E_BOOTSIG_UNPROVEN);
        for (const std::string& w : c.words) EXPECT_NE(zet_failure().what.find(w), std::string::npos) << zet_failure().what;
        EXPECT_FALSE(zt::exists(path("u.signed")));
    }
}

}  // namespace
