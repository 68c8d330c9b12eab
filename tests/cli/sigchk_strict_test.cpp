// SPDX-License-Identifier: Apache-2.0
// The strict --sigchk: a boot loader's generation told from the image, its size held to what its
// header describes, its upgrade signature checked, and stages that were signed twice refused;
// and the second form, --sigchk --input, on every kind of artefact the signing commands write,
// made here by the program for each key length, then damaged one signed or encrypted part at a
// time, cut short and extended.
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;
using zt::slice;

// Builds signed and encrypted artefacts with the program itself, then checks that sigchk accepts
// them and refuses damaged, resized, foreign or unsigned ones. make_all writes the files and
// returns the kind of each artefact with byte offsets inside the parts to damage; it calls
// boot_loader, which the last test also uses alone. The first test flips a bit at each offset and
// changes the file length, the second varies the keys given, and the third compares the --uboot
// form with the --input form. header_at is where a boot loader's header starts, right behind its
// 64 KiB BL2 area.
constexpr size_t header_at = 65536;

std::string fail_line(int code) { return zt::program() + " sigchk fail[" + std::to_string(code) + "]!\n"; }

// An artefact, the kind its overall line names, and where its signed or encrypted parts lie.
struct artefact {
    std::string file;
    std::string kind;
    std::vector<std::pair<std::string, size_t>> parts;  // a part's name and a byte inside it
};

class sigchk_strict : public zt::program_test {
protected:
    sigchk_strict() : program_test(zt::device_env()) {}

    // A boot loader of BL31 and BL33 signed by --bootsig with `pkg`, and its pattern.
    void boot_loader(const std::string& pkg, const std::string& out)
    {
        zt::write_file(path("b2.bin"), zt::pattern_bytes(20000, 1));
        zt::write_file(path("b31.bin"), zt::pattern_bytes(7000, 2));
        zt::write_file(path("b33.bin"), zt::pattern_bytes(9000, 3));
        // The stages are wrapped without a key because --bootsig does the signing. Stages already
        // signed at this point would be signed twice, which the last test expects sigchk to refuse
        // with 8112.
        ok({"--bl2sig", "--input", "b2.bin", "--output", "b2.pkg"});
        ok({"--bl3sig", "--input", "b31.bin", "--output", "b31.pkg"});
        ok({"--bl3sig", "--input", "b33.bin", "--output", "b33.pkg"});
        ok({"--bootmk", "--bl2", "b2.pkg", "--bl31", "b31.pkg", "--bl33", "b33.pkg", "--output", "b.bin"});
        ok({"--bootsig", "--input", "b.bin", "--zetuserkey", pkg, "--output", out});
    }

    // Every kind of artefact the tool signs, made with `pkg`.
    std::vector<artefact> make_all(const std::string& pkg)
    {
        // The plain inputs stay in the directory, and the second test uses bl2.bin, bl31.bin and
        // boot.img again after calling make_all. It also expects the size 30000 in an error text,
        // so this length and that text must change together.
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(30000, 4));
        zt::write_file(path("bl30.bin"), zt::pattern_bytes(9000, 5));
        zt::write_file(path("bl31.bin"), zt::pattern_bytes(5000, 6));
        zt::write_file(path("app.bin"), zt::pattern_bytes(3000, 7));
        zt::write_file(path("kernel.bin"), zt::pattern_bytes(5000, 8));
        zt::write_file(path("ramdisk.bin"), zt::pattern_bytes(3000, 9));
        ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg, "--output", "bl2.sig"});
        ok({"--bl2enc", "--input", "bl2.sig", "--aeskey", pkg, "--output", "bl2.enc"});
        ok({"--bl30sig", "--input", "bl30.bin", "--zetuserkey", pkg, "--output", "bl30.sig"});
        ok({"--bl30enc", "--input", "bl30.sig", "--aeskey", pkg, "--output", "bl30.enc"});
        ok({"--bl40sig", "--input", "bl30.bin", "--zetuserkey", pkg, "--output", "bl40.sig"});
        ok({"--bl40enc", "--input", "bl40.sig", "--aeskey", pkg, "--output", "bl40.enc"});
        ok({"--bl3sig", "--input", "bl31.bin", "--zetuserkey", pkg, "--type", "bl31", "--output", "bl31.sig"});
        ok({"--binsig", "--input", "app.bin", "--zetuserkey", pkg, "--output", "app.sig"});
        // The 2048-byte page size puts the kernel right after the first page, which the offsets
        // 2048 + 100 and 2048 + 600 below rely on.
        auto r =
            zt::run_shell("mkbootimg --pagesize 2048 --kernel kernel.bin --ramdisk ramdisk.bin -o boot.img", dir());
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
        // in a function that returns a vector.
        EXPECT_EQ(r.status, 0) << r.err;
        ok({"--imgsig", "--input", "boot.img", "--zetuserkey", pkg, "--output", "boot.img.sig"});
        boot_loader(pkg, "boot.sig");

        std::vector<artefact> all;
        // These offsets serve all six stage files, signed or encrypted. The file's keymax fills
        // the first 2264 bytes, the image header follows with its signature 64 bytes further on,
        // and the payload starts at 4096. Each offset falls a little way into its part: 1848 + 40
        // = 1888 is in the root matrix, well before the user matrix at 2056.
        const std::vector<std::pair<std::string, size_t>> stage_parts = {{"keymax signature", 16 + 64 + 5},
                                                                         {"root matrix", 1848 + 40},
                                                                         {"user matrix", 2056 + 40},
                                                                         {"image header", 2264 + 20},
                                                                         {"image signature", 2264 + 64 + 5},
                                                                         {"key data", 2928 + 5},
                                                                         {"payload", 4096 + 3}};
        for (const char* f : {"bl2.sig", "bl2.enc", "bl30.sig", "bl30.enc", "bl40.sig", "bl40.enc"}) {
            const bool enc = std::string(f).ends_with(".enc");
            artefact a{f, enc ? "encrypted signed stage file" : "signed stage file", stage_parts};
            // The last byte depends on the file's length, so it is added per file. Flipping it
            // shows that the check reaches the very end of the payload.
            a.parts.push_back({"payload end", size_t(zt::file_size(path(f))) - 1});
            all.push_back(a);
        }
        // A key record of 1168 bytes comes first, then a signature block of 656, so the payload
        // starts at 1824. The signature offset is 5 bytes before that, at 1819, still inside the
        // block.
        const size_t bl31 = size_t(zt::file_size(path("bl31.sig")));
        all.push_back({"bl31.sig",
                       "third-generation BL3x image",
                       {{"key record key", 88 + 5},
                        {"signature block", 1168 + 40},
                        {"signature", 1168 + 656 - 5},
                        {"payload", 1168 + 656 + 5},
                        {"payload end", bl31 - 1}}});
        // A 32-byte key digest and a 512-byte control block put the payload at 544. The last 512
        // bytes are the upgrade signature, so app - 512 - 5 falls just before it.
        const size_t app = size_t(zt::file_size(path("app.sig")));
        all.push_back({"app.sig",
                       "signed binary",
                       {{"key digest", 5},
                        {"control block", 32 + 100},
                        {"payload", 32 + 512 + 5},
                        {"moved first sector", app - 512 - 5},
                        {"upgrade signature", app - 100}}});
        const bytes img = zt::read_file(path("boot.img.sig"));
        // The ramdisk's place depends on the kernel's length, so its byte offset is read from the
        // signed image, at 1024 + 32 + 96 = 1152, and not fixed here.
        const size_t ramdisk = get_le32(&img[1024 + 32 + 96]);
        all.push_back({"boot.img.sig",
                       "secure kernel image",
                       {{"header page", 100},
                        {"page signature", 1536 + 5},
                        {"kernel block", 2048 + 100},
                        {"kernel payload", 2048 + 600},
                        {"ramdisk", ramdisk + 700},
                        {"upgrade signature", img.size() - 100}}});
        const size_t boot = size_t(zt::file_size(path("boot.sig")));
        all.push_back({"boot.sig",
                       "boot loader",
                       {{"BL2 keymax", 1900},
                        {"BL2 payload", 30000},
                        {"header", header_at + 5000},
                        {"last stage", boot - 512 - 100},
                        {"upgrade signature", boot - 100}}});
        return all;
    }
};

TEST_F(sigchk_strict, every_artefact_passes_and_fails_on_any_damaged_part_or_size)
{
    for (const char* pkg : {"packages/rsa1024.pkg", "packages/rsa2048.pkg", "packages/rsa4096.pkg"}) {
        SCOPED_TRACE(pkg);
        const std::string key = fixture(pkg);
        for (const artefact& a : make_all(key)) {
            SCOPED_TRACE(a.file);
            const bytes good = zt::read_file(path(a.file));
            auto r = run({"--sigchk", "--input", a.file, "--zetuserkey", key});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("zet log : " + a.kind + " [" + a.file + "] check pass!\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("fail"), std::string::npos) << r.out;

            std::vector<std::pair<std::string, bytes>> bad;
            for (const auto& [part, at] : a.parts) {
                bytes b = good;
                b[at] ^= 0x08;
                bad.push_back({"flipped " + part, b});
            }
            // 440 is less than the 512 bytes of an upgrade signature and no multiple of 16, so it
            // cuts that signature midway, while 16 removes one whole AES block. A cut of exactly
            // 512 cannot join this list: it only takes the upgrade signature off a boot loader,
            // and the last test expects such a file to pass with --uboot.
            bad.push_back({"cut by 440", slice(good, 0, good.size() - 440)});
            bad.push_back({"cut by 16", slice(good, 0, good.size() - 16)});
            bad.push_back({"extended by 16", zt::cat(good, bytes(16, 0))});
            bad.push_back({"extended by 512", zt::cat(good, bytes(512, 0))});
            for (const auto& [what, b] : bad) {
                SCOPED_TRACE(what);
                zt::write_file(path("bad"), b);
                // Listed after the bad file is written, so the comparison below shows that a
                // failing check leaves nothing behind.
                const auto before = zt::list_dir(dir());
                r = run({"--sigchk", "--input", "bad", "--zetuserkey", key});
                EXPECT_EQ(r.status, 1) << r.out;
                // No fixed code is expected, because it varies with the artefact and the part;
                // what must hold is that the fail line directly follows the closing line.
                EXPECT_NE(r.out.find(" [bad] check fail!\n" + zt::program() + " sigchk fail["), std::string::npos)
                    << r.out;
                EXPECT_EQ(zt::list_dir(dir()), before);
            }
        }
    }
}

TEST_F(sigchk_strict, a_keymax_alone_checks_what_needs_no_aes_key_and_says_what_else_it_needs)
{
    const std::string pkg = fixture("packages/rsa2048.pkg"), keymax = fixture("packages/keymax.bin");
    make_all(pkg);
    // Without an AES key the result depends on how much of a file can be read. The signed stage
    // files pass; bl31.sig and boot.img.sig are recognised but stop at 8184 and 8185; the others
    // look like an unknown layout and give 8181.
    const struct {
        const char* file;
        int code;  // 0: passes
    } cases[] = {
        {"bl2.sig", 0},    {"bl30.sig", 0},    {"bl31.sig", 8184}, {"boot.img.sig", 8185},
        {"bl2.enc", 8181}, {"bl40.enc", 8181}, {"boot.sig", 8181}, {"app.sig", 8181},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = run({"--sigchk", "--input", c.file, "--rootkeymax", keymax});
        if (c.code == 0) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            EXPECT_NE(r.out.find(fail_line(c.code)), std::string::npos) << r.out;
            // Files it cannot open are not recognised: the reason says what would tell them.
            if (c.code == 8181) {
                EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", {c.file, "--zetuserkey"})) << r.err;
            }
        }
    }

    // A key package of another keymax and AES key: nothing it did not sign passes.
    const std::string other = fixture("efuse/m4.pkg");
    for (const char* f : {"bl2.sig", "bl30.enc", "bl31.sig", "app.sig", "boot.img.sig", "boot.sig"}) {
        SCOPED_TRACE(f);
        auto r = run({"--sigchk", "--input", f, "--zetuserkey", other});
        EXPECT_EQ(r.status, 1) << r.out;
    }
    auto r = run({"--sigchk", "--input", "bl2.sig", "--zetuserkey", other});
    EXPECT_NE(r.out.find("zet log : file keymax check fail[8187]!\n"), std::string::npos) << r.out;

    // What the tool writes without a key is refused as unsigned, not passed for want of a signature.
    ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
    ok({"--bl3sig", "--input", "bl31.bin", "--output", "bl31.pkg"});
    for (const char* f : {"bl2.pkg", "bl31.pkg", "boot.img"}) {
        SCOPED_TRACE(f);
        r = run({"--sigchk", "--input", f, "--zetuserkey", pkg});
        EXPECT_NE(r.out.find(fail_line(8188)), std::string::npos) << r.out;
    }

    // What it needs, named.
    r = run({"--sigchk", "--input", "bl2.sig"});
    // The whole output is compared: without a key source the run must end before it prints any
    // part or closing line.
    EXPECT_EQ(r.out, fail_line(8179));
    EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", {"--zetuserkey", "--rootkeymax"})) << r.err;
    r = run({"--sigchk", "--input", "bl2.bin", "--zetuserkey", pkg});
    EXPECT_NE(r.out.find("zet log : unknown layout [bl2.bin] check fail!\n" + fail_line(8181)), std::string::npos)
        << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", {"bl2.bin", "expected a signed BL2", "found none"})) << r.err;
    // A plain file is given as the key package. Its 30000 bytes do not match the 6976 of a
    // package, so its size is enough to refuse it.
    r = run({"--sigchk", "--input", "bl2.sig", "--zetuserkey", "bl2.bin"});
    EXPECT_NE(r.out.find(fail_line(8198)), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", {"bl2.bin", "expected 6976 bytes, found 30000"})) << r.err;
}

TEST_F(sigchk_strict, a_boot_loader_is_held_to_its_generation_size_and_upgrade_signature)
{
    boot_loader(fixture("packages/rsa2048.pkg"), "boot.sig");
    ok({"--efsgen", "--zetuserkey", fixture("packages/rsa2048.pkg"), "--output", "p.efuse"});
    // A passing run must print exactly this. Size and upgrade signature failures print it too,
    // followed by their own message, since they are found after every stage has passed.
    const std::string pass =
        "zet log : BL2 check=0 entry=0xff0\n\nFIP HDR zet log : R-2048 check pass!\n"
        "BL31 zet log : R-2048 check pass!\nBL33 zet log : R-2048 check pass!\n";
    // The generation is the image's: no --level, or the level written in capitals, gives the
    // lines of --level v3.
    for (const std::vector<std::string>& level : {std::vector<std::string>{}, {"--level", "V3"}, {"--level", "v3"}}) {
        std::vector<std::string> args = {"--sigchk", "--efuse", "p.efuse", "--uboot", "boot.sig"};
        args.insert(args.end(), level.begin(), level.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, pass);
    }

    const bytes good = zt::read_file(path("boot.sig"));
    auto n = [](size_t v) { return std::to_string(v); };
    bytes sig = good;
    // 500 bytes from the end is byte 12 of the 512-byte upgrade signature, so the stages stay
    // intact and their lines still read pass.
    sig[good.size() - 500] ^= 1;
    // Two lengths are accepted: the one the header and tables describe, and that plus 512 for the
    // upgrade signature. The copy cut by 440 still holds 72 bytes more than described, so it gives
    // 8115.
    const struct {
        const char* what;
        bytes image;
        int code;  // 0: passes
        // In a failing case, text that ends in a newline must be followed at once by the fail
        // line; a fragment such as "holds N bytes" may match anywhere in the output.
        std::string printed;
    } cases[] = {
        {"without its upgrade signature", slice(good, 0, good.size() - 512), 0, pass},
        {"missing its last 440 bytes", slice(good, 0, good.size() - 440), 8115,
         pass + "zet log : boot loader holds " + n(good.size() - 440) + " bytes, its header and tables describe " +
             n(good.size() - 512) + " (" + n(good.size()) + " with an upgrade signature)!\n"},
        {"extended by 16 bytes", zt::cat(good, bytes(16, 0)), 8115, "holds " + n(good.size() + 16) + " bytes"},
        {"extended by a block", zt::cat(good, bytes(512, 0)), 8115, "holds " + n(good.size() + 512) + " bytes"},
        {"a flipped upgrade signature byte", sig, 8118, pass + "zet log : upgrade signature fail!\n"},
        {"bootsig of its own output", zt::read_file(fixture("verify/bootsig-twice.sig")), 8114,
         "zet log : BL2 check=0 entry=0xff0\nzet log : the payload is an encrypted stage file, signed or encrypted "
         "twice!\n"},
        {"signed stages through a digest-only bootmk", zt::read_file(fixture("verify/signed-stage-bootsig.sig")), 8112,
         "BL33 zet log : the payload is an encrypted stage (its zero padding decrypts once more), signed or encrypted "
         "twice!\nzet log : R-2048 check fail!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zt::write_file(path("bad.sig"), c.image);
        for (bool level : {false, true}) {
            std::vector<std::string> args = {"--sigchk", "--efuse", "p.efuse", "--uboot", "bad.sig"};
            if (level) args.insert(args.end(), {"--level", "v3"});
            auto r = run(args);
            if (c.code == 0) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_EQ(r.out, c.printed);
                // A passing image skips the --input run below, which looks for a failed boot chain
                // line.
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find(c.printed + (c.printed.ends_with("\n") ? fail_line(c.code) : "")), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(fail_line(c.code)), std::string::npos) << r.out;
            // The second form finds the same fault.
            r = run({"--sigchk", "--input", "bad.sig", "--zetuserkey", fixture("packages/rsa2048.pkg")});
            // The code is looked for on the boot chain line because with --input the final fail
            // line can carry a more specific one: a damaged BL33 payload can end the run with 8167
            // while its boot chain line says 8112.
            EXPECT_NE(r.out.find("zet log : boot chain check fail[" + std::to_string(c.code) + "]!\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

}  // namespace
