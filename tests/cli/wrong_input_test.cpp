// SPDX-License-Identifier: Apache-2.0
// Inputs of the wrong kind are refused, not reinterpreted: a boot loader that is signed already, a
// stage in the form of the other mode or no stage image at all, and a BL2, stage or payload larger
// than its format holds. Each refusal exits with 1, prints its own fail code, gives a reason line
// that names the file, the layout it expected and the one it found, and writes nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "format/bl3x_image.h"
#include "commands/key_sources.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

class wrong_input : public zt::package_test {
protected:
    // The stages of both modes, made as a build makes them, and the boot loaders of both modes.
    void SetUp() override
    {
        package_test::SetUp();
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
        zt::write_file(path("bl30.bin"), zt::pattern_bytes(3000, 2));
        zt::write_file(path("bl31.bin"), zt::pattern_bytes(7000, 3));
        zt::write_file(path("bl33.bin"), zt::pattern_bytes(9000, 4));
        // Digest-only: BL2, BL30 signed as a co-processor image and wrapped, BL31 and BL33 wrapped.
        ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
        ok({"--bl30sig", "--input", "bl30.bin", "--output", "bl30.s"});
        ok({"--bl3sig", "--input", "bl30.s", "--output", "bl30.img"});
        ok({"--bl3sig", "--input", "bl31.bin", "--output", "bl31.img"});
        ok({"--bl3sig", "--input", "bl33.bin", "--output", "bl33.img"});
        // Key mode: the same signed and encrypted with the package; BL30 wrapped without a key.
        ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "user.pkg", "--output", "bl2.signed"});
        ok({"--bl2enc", "--input", "bl2.signed", "--aeskey", "user.pkg", "--output", "bl2.enc"});
        ok({"--bl30sig", "--input", "bl30.bin", "--zetuserkey", "user.pkg", "--output", "bl30.ks"});
        ok({"--bl30enc", "--input", "bl30.ks", "--aeskey", "user.pkg", "--output", "bl30.ke"});
        ok({"--bl3sig", "--input", "bl30.ke", "--output", "bl30.kimg"});
        ok({"--bl3sig", "--input", "bl31.bin", "--zetuserkey", "user.pkg", "--type", "bl31", "--output", "bl31.kimg"});
        ok({"--bl3sig", "--input", "bl33.bin", "--zetuserkey", "user.pkg", "--type", "bl33", "--output", "bl33.kimg"});
        // BL30 wrapped without its co-processor signature, which --bootsig would cut 4096 bytes off.
        ok({"--bl3sig", "--input", "bl30.bin", "--output", "bl30.raw.img"});

        ok({"--bootmk", "--bl2", "bl2.pkg", "--bl30", "bl30.img", "--bl31", "bl31.img", "--bl33", "bl33.img", "--output",
            "boot.bin"});
        ok({"--bootsig", "--input", "boot.bin", "--zetuserkey", "user.pkg", "--output", "boot.sig"});
        ok({"--bootmk", "--bl2", "bl2.enc", "--bl30", "bl30.kimg", "--bl31", "bl31.kimg", "--bl33", "bl33.kimg",
            "--userkey", "user.pkg", "--output", "boot.keyed"});
    }

    // A second-generation signed boot loader: the encrypted key-mode BL2 area, then a FIP area that
    // is an encrypted BL3x file whose control block is sealed with the package's key.
    void make_second_generation(const std::string& name)
    {
        bytes enc;
        bool already = true;
        ASSERT_EQ(zet_bl3_encrypt(bytes(16384, 0), {}, zt::fill(), enc, &already), 0);
        zet_key_file key;
        ASSERT_EQ(zet_key_file_load_path(key, path("user.pkg"), 1), 0);
        const zet_signer signer = key.signer();
        bytes sealed;
        ASSERT_EQ(zet_bl3_seal(enc, {&signer, key.bytes()}, zt::fill(), sealed), 0);
        zt::write_file(path(name), zt::cat(zt::read_file(path("bl2.enc")), zt::tail(sealed, 1168)));
    }
};

TEST_F(wrong_input, each_is_refused_with_its_code_and_a_reason_naming_the_file_and_both_layouts)
{
    make_second_generation("boot2.bin");
    // A digest-only boot loader whose BL2 area was encrypted already.
    bytes half = zt::read_file(path("boot.bin"));
    const bytes enc_bl2 = zt::read_file(path("bl2.enc"));
    std::copy(enc_bl2.begin(), enc_bl2.end(), half.begin());
    zt::write_file(path("half.bin"), half);
    // Too long for what holds them: a BL2 binary, a signed BL2 file, a co-processor image, a USB BL2.
    zt::write_file(path("big2.bin"), zt::pattern_bytes(100000, 5));
    zt::write_file(path("big2.pkg"), zt::cat(zt::read_file(path("bl2.pkg")), bytes(34464, 0)));
    zt::write_file(path("big30.bin"), zt::pattern_bytes(61441, 6));
    zt::write_file(path("usb.big"), zt::pattern_bytes(65537, 7));
    // A stage image with bytes behind what its signature block describes.
    zt::write_file(path("long33.img"), zt::cat(zt::read_file(path("bl33.img")), bytes(512, 0)));
    // A payload that is an encrypted BL3x file already.
    ok({"--bl3enc", "--input", "bl33.bin", "--output", "bl33.enc"});

    const std::string bootmk_expects_plain = "expected an unsigned BL3x image (--bl3sig without a key)";
    const std::string bootmk_expects_signed = "expected a BL3x image signed and encrypted with the key package";
    const struct {
        std::vector<std::string> args;  // the output option is added
        int code;
        std::string file;
        std::vector<std::string> reason;
    } cases[] = {
        // --bootsig of signed boot loaders of both generations and of both signing commands.
        {{"--bootsig", "--input", "boot.sig", "--zetuserkey", "user.pkg"}, 6527, "boot.sig",
         {"expected a signed BL2 file and the package header in the clear", "found a signed boot loader"}},
        {{"--bootsig3", "--input", "boot.keyed", "--zetuserkey", "user.pkg"}, 6527, "boot.keyed",
         {"not a digest-only boot loader", "found a signed boot loader"}},
        {{"--bootsig", "--input", "boot2.bin", "--zetuserkey", "user.pkg"}, 6527, "boot2.bin",
         {"expected a signed BL2 file", "found no package header in the clear"}},
        {{"--bootsig", "--input", "half.bin", "--zetuserkey", "user.pkg"}, 6527, "half.bin",
         {"found a package header in the clear behind a stage file signed and encrypted with the key package"}},

        // Digest-only --bootmk: signed and encrypted stages and BL2, raw stages.
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl31", "bl31.kimg"}, 6440, "bl31.kimg",
         {"not the BL31 image a digest-only boot loader takes", bootmk_expects_plain,
          "found a signed and encrypted BL3x image"}},
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl30", "bl30.kimg"}, 6442, "bl30.kimg",
         {"a signed co-processor image in the clear", "found an unsigned BL3x image of no signed stage file"}},
        {{"--bootmk", "--bl2", "bl2.enc"}, 6437, "bl2.enc",
         {"expected a signed BL2 file in the clear", "found no signed stage file"}},
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl33", "bl33.bin"}, 6439, "bl33.bin",
         {bootmk_expects_plain, "found no BL3x image (a raw binary"}},
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl30", "bl30.raw.img"}, 6442, "bl30.raw.img",
         {"found an unsigned BL3x image of no signed stage file"}},
        {{"--bootmk", "--bl2", "bl2.bin"}, 6409, "bl2.bin", {"not a signed BL2 file", "found 20000"}},

        // Key-mode --bootmk: unsigned stages and BL2, raw stages.
        {{"--bootmk", "--bl2", "bl2.enc", "--bl31", "bl31.img", "--userkey", "user.pkg"}, 6440, "bl31.img",
         {"not the BL31 image a key-mode boot loader takes", bootmk_expects_signed, "found an unsigned BL3x image"}},
        {{"--bootmk", "--bl2", "bl2.enc", "--bl33", "bl33.bin", "--userkey", "user.pkg"}, 6439, "bl33.bin",
         {bootmk_expects_signed, "found no BL3x image"}},
        {{"--bootmk", "--bl2", "bl2.enc", "--bl30", "bl30.img", "--userkey", "user.pkg"}, 6442, "bl30.img",
         {"a co-processor image signed and encrypted with the key package",
          "found an unsigned BL3x image of a digest-only signed stage file"}},
        {{"--bootmk", "--bl2", "bl2.pkg", "--userkey", "user.pkg"}, 6437, "bl2.pkg",
         {"expected a BL2 file signed and encrypted with the key package", "found a digest-only signed stage file"}},
        {{"--bootmk", "--bl2", "bl2.signed", "--userkey", "user.pkg"}, 6437, "bl2.signed",
         {"found a key-mode signed stage file that is not encrypted"}},
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl33", "long33.img"}, 6441, "long33.img",
         {"length is not what its signature block describes", "found " + std::to_string(zt::file_size(path("long33.img")))}},

        // Larger than the format holds: refused, never cut or left out.
        {{"--bl2sig", "--input", "big2.bin"}, 6031, "big2.bin", {"at most 61440 bytes", "found 100000 bytes"}},
        {{"--bl2sig3", "--input", "big2.bin", "--zetuserkey", "user.pkg"}, 6031, "big2.bin", {"found 100000 bytes"}},
        {{"--bootmk", "--bl2", "big2.pkg"}, 6438, "big2.pkg", {"longer than the BL2 area", "found 100000"}},
        {{"--bl30sig", "--input", "big30.bin"}, 6016, "big30.bin", {"61440"}},
        {{"--bl40sig", "--input", "big30.bin"}, 6016, "big30.bin", {"61440"}},
        {{"--bootmk", "--bl2", "bl2.pkg", "--bl2usb", "usb.big"}, 6443, "usb.big",
         {"expected at most 65536 bytes", "found 65537"}},

        // Stage files encrypted already: neither signed nor encrypted again.
        {{"--bl2enc", "--input", "bl2.enc", "--aeskey", "user.pkg"}, 6110, "bl2.enc",
         {"expected a signed stage file in the clear", "found a stage file signed and encrypted with the key package"}},
        {{"--bl30enc", "--input", "bl30.ke", "--aeskey", "user.pkg"}, 6110, "bl30.ke",
         {"found a stage file signed and encrypted with the key package"}},
        {{"--bl2sig", "--input", "bl2.enc", "--zetuserkey", "user.pkg"}, 6032, "bl2.enc",
         {"expected a stage binary or a signed stage file in the clear",
          "found a stage file signed and encrypted with the key package"}},
        {{"--bl30sig", "--input", "bl30.ke", "--zetuserkey", "user.pkg"}, 6032, "bl30.ke",
         {"found a stage file signed and encrypted with the key package"}},
        {{"--bl2sig", "--input", "bl2.enc"}, 6031, "bl2.enc", {"found 65536 bytes with no signed image in the clear"}},

        // Payloads that are the program's own outputs already.
        {{"--bl3sig", "--input", "bl33.img"}, 7248, "bl33.img", {"found an unsigned BL3x image"}},
        {{"--bl3sig", "--input", "bl31.kimg", "--zetuserkey", "user.pkg", "--type", "bl31"}, 7248, "bl31.kimg",
         {"expected a stage binary", "found a signed BL3x image"}},
        {{"--binsig", "--input", "bl33.enc", "--zetuserkey", "user.pkg"}, 7442, "bl33.enc",
         {"expected a plain binary", "found an encrypted BL3x file"}},
        {{"--imgsig", "--input", "bl33.bin", "--zetuserkey", "user.pkg"}, 7507, "bl33.bin",
         {"expected ANDROID!"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        SCOPED_TRACE(args[0] + " " + c.file);
        args.insert(args.end(), {"--output", "out.x"});
        const std::vector<std::string> before = zt::list_dir(dir());
        auto r = run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line(args[0].substr(2), c.code)), std::string::npos) << r.out;
        std::vector<std::string> parts = c.reason;
        parts.push_back(c.file);
        EXPECT_TRUE(zt::has_reason_line(r.err, args[0].substr(2), parts)) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), before);
    }
}

TEST_F(wrong_input, a_secure_kernel_image_is_not_signed_again)
{
    zt::write_file(path("kernel.bin"), zt::pattern_bytes(5000, 8));
    auto r = zt::run_shell("mkbootimg --kernel kernel.bin --pagesize 2048 -o boot.img", dir());
    ASSERT_EQ(r.status, 0) << r.err;
    ok({"--imgsig", "--input", "boot.img", "--zetuserkey", "user.pkg", "--output", "boot.secure"});
    const std::vector<std::string> before = zt::list_dir(dir());
    r = run({"--imgsig", "--input", "boot.secure", "--zetuserkey", "user.pkg", "--output", "out.x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(zt::fail_line("imgsig", 7508)), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "imgsig", {"expected a boot image of mkbootimg", "found a secure kernel image",
                                                       "boot.secure"}))
        << r.err;
    EXPECT_EQ(zt::list_dir(dir()), before);
}

// The right chains of both modes still pass, and the boot ROM's check accepts what they give.
TEST_F(wrong_input, the_right_inputs_of_both_modes_give_boot_loaders_that_pass_sigchk)
{
    ok({"--efsgen", "--zetuserkey", "user.pkg", "--output", "p.efuse"});
    for (const char* image : {"boot.sig", "boot.keyed"}) {
        SCOPED_TRACE(image);
        auto r = run({"--sigchk", "--efuse", "p.efuse", "--uboot", image, "--level", "v3"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("fail"), std::string::npos) << r.out;
    }
}

}  // namespace
