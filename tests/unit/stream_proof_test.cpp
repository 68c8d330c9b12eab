// SPDX-License-Identifier: Apache-2.0
// The streaming commands prove what they write as it goes out: a part damaged after it was made
// (an encrypted piece, a sealed control block, a signature block, a header page, an upgrade
// signature) is caught by that proof, the command fails with the part's own code and reason, and
// nothing is committed; undamaged, the same run succeeds and its output passes --sigchk --input.
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "format/image_errors.h"
#include "crypto/stream_proof.h"
#include "main/dispatch.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"

namespace {

using zt::bytes;
namespace fault = zet_stream_fault;

// Holds the inputs the streaming commands read, plus the snapshot and restore helpers that let
// many runs share one scratch directory without seeing each other's output.
class stream_proof : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        // The armed damage is set through free functions, not held by the fixture, so it is
        // cleared both here and in TearDown to keep it from reaching another test.
        fault::disarm();
        pkg = path("user.pkg");
        zt::write_file(pkg, zt::read_file(zt::fixture("packages/rsa2048.pkg")));
        // Two pieces of the bulk loop and a short last one.
        zt::write_file(path("big.bin"), zt::pattern_bytes((size_t(1) << 20) + 300000, 1));
        // A 512-byte header, zero except for three little-endian fields at offsets 0, 8 and 16,
        // followed by 6144 pattern bytes, which makes 6656 bytes in all.
        bytes bl31(512, 0);
        put_le32(bl31.data(), 0x12348765);
        put_le64(bl31.data() + 8, 0x10100000);
        put_le64(bl31.data() + 16, 0x10000000);
        zt::write_file(path("bl31.bin"), zt::cat(bl31, zt::pattern_bytes(6144, 13)));
        zt::write_file(path("kernel.bin"), zt::pattern_bytes(20000, 21));
        zt::write_file(path("ramdisk.bin"), zt::pattern_bytes(5000, 22));
        // The file names are relative, so the tool has to run inside the scratch directory. A
        // fatal failure here keeps the test body from running without boot.img.
        ASSERT_EQ(zt::run_shell("mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --pagesize 2048 -o boot.img", dir())
                      .status,
                  0);
    }
    void TearDown() override
    {
        // This runs even when an ASSERT has left the body early with damage still armed.
        fault::disarm();
        zt::scratch_test::TearDown();
    }

    // The command must run inside this process, because the damage armed by the test and the
    // record read through zet_failure() live in its memory.
    static int run(std::vector<std::string> args) { return zt::run_in_process(std::move(args)); }

    // Maps each file name to its contents, so comparing two snapshots finds added, missing and
    // altered files alike.
    std::map<std::string, bytes> snapshot() const { return zt::snapshot_dir(dir()); }

    // Files absent from the snapshot are removed first, then every saved file is rewritten, which
    // also brings back an input that a command changed or deleted.
    void restore(const std::map<std::string, bytes>& before) const
    {
        for (const auto& name : zt::list_dir(dir()))
            if (!before.count(name)) unlink(path(name).c_str());
        for (const auto& [name, data] : before) zt::write_file(path(name), data);
    }

    std::string pkg;
};

TEST_F(stream_proof, a_part_damaged_before_its_proof_fails_the_command_and_commits_nothing)
{
    const std::vector<std::string> bl3enc = {"--bl3enc", "--input", path("big.bin"), "--output", path("o.enc")};
    const std::vector<std::string> bl3enc_lz4 = {"--bl3enc", "--input", path("big.bin"), "--compress", "lz4",
                                                 "--output", path("o.lz4")};
    const std::vector<std::string> bl3sig = {"--bl3sig", "--input", path("big.bin"), "--zetuserkey", pkg,
                                             "--type", "bl33", "--output", path("o.3")};
    const std::vector<std::string> bl3sig3 = {"--bl3sig3", "--input", path("bl31.bin"), "--zetuserkey", pkg,
                                              "--type", "bl31", "--output", path("o.33")};
    const std::vector<std::string> binsig = {"--binsig", "--input", path("big.bin"), "--zetuserkey", pkg,
                                             "--output", path("o.bin")};
    const std::vector<std::string> imgsig = {"--imgsig", "--input", path("boot.img"), "--zetuserkey", pkg,
                                             "--output", path("o.img")};
    // There is no --output here: the signature goes with big.bin itself, so restoring the inputs
    // matters as much as removing outputs.
    const std::vector<std::string> upgsig = {"--upgsig", "--input", path("big.bin"), "--zetuserkey", pkg};
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* output;  // checked by --sigchk --input when the run is not damaged; null: none to check
        fault::part part;
        // Offset of the damage within the chosen part, counted over the whole part rather than per
        // piece. With the 1348576-byte big.bin, (1 << 20) + 77 falls 77 bytes into the second
        // piece, while (1 << 20) + 300020 is 1348596, 20 bytes past the input and so in the
        // padding. For the 20000-byte kernel, 19999 is the last byte.
        long long byte;
        int code;
    } cases[] = {
        {"bl3enc, first sector", bl3enc, nullptr, fault::payload, 3, ZET_E_PROOF_PAYLOAD},
        {"bl3enc, second piece", bl3enc, nullptr, fault::payload, (1 << 20) + 77, ZET_E_PROOF_PAYLOAD},
        {"bl3enc, padding", bl3enc, nullptr, fault::payload, (1 << 20) + 300020, ZET_E_PROOF_PAYLOAD},
        {"bl3enc lz4", bl3enc_lz4, nullptr, fault::payload, 600, ZET_E_PROOF_PAYLOAD},
        {"bl3sig, payload", bl3sig, "o.3", fault::payload, (1 << 20) + 5, ZET_E_PROOF_PAYLOAD},
        {"bl3sig, signature block", bl3sig, "o.3", fault::signature_block, 40, ZET_E_PROOF_SIG_BLK},
        {"bl3sig, signature", bl3sig, "o.3", fault::signature_block, 655, ZET_E_PROOF_SIG_BLK},
        {"bl3sig3, payload", bl3sig3, "o.33", fault::payload, 0, ZET_E_PROOF_PAYLOAD},
        {"bl3sig3, signature block", bl3sig3, "o.33", fault::signature_block, 100, ZET_E_PROOF_SIG_BLK},
        {"binsig, payload", binsig, "o.bin", fault::payload, 700, ZET_E_PROOF_PAYLOAD},
        {"binsig, control block", binsig, "o.bin", fault::control_block, 300, ZET_E_PROOF_CTRL_BLK},
        {"binsig, upgrade signature", binsig, "o.bin", fault::upgrade_block, 200, ZET_E_PROOF_UPGRADE},
        {"imgsig, kernel", imgsig, "o.img", fault::payload, 19999, ZET_E_PROOF_PAYLOAD},
        {"imgsig, control block", imgsig, "o.img", fault::control_block, 0, ZET_E_PROOF_CTRL_BLK},
        {"imgsig, header page", imgsig, "o.img", fault::header_page, 1030, ZET_E_PROOF_PAGE},
        {"imgsig, page signature", imgsig, "o.img", fault::header_page, 1600, ZET_E_PROOF_PAGE},
        {"imgsig, upgrade signature", imgsig, "o.img", fault::upgrade_block, 511, ZET_E_PROOF_UPGRADE},
        {"upgsig", upgsig, nullptr, fault::upgrade_block, 17, ZET_E_PROOF_UPGRADE},
    };
    // Each case runs the same arguments twice, first clean and then damaged, so a failure in the
    // second run can be put down to the damage alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = snapshot();
        fault::disarm();
        ASSERT_EQ(run(c.args), 0);
        EXPECT_TRUE(snapshot() != before) << "no output";
        if (c.output) {
            EXPECT_EQ(run({"--sigchk", "--input", path(c.output), "--zetuserkey", pkg}), 0)
                << "the undamaged output does not pass the check";
        }
        // This signature is checked by the command's own chk option, and that must happen before
        // restore puts the unsigned big.bin back.
        if (c.args[0] == "--upgsig") {
            EXPECT_EQ(run({"--upgsig", "--input", path("big.bin"), "--zetuserkey", pkg, "--option", "chk"}), 0);
        }
        // Without this, output left by the clean run would make the later comparison with the
        // snapshot fail.
        restore(before);

        fault::arm(c.part, c.byte);
        EXPECT_EQ(run(c.args), c.code);
        // The recorded failure must carry the same code as the exit status, along with a message
        // and a path.
        EXPECT_EQ(zet_failure().code, c.code);
        EXPECT_NE(zet_failure().what.find("nothing was written"), std::string::npos) << zet_failure().what;
        EXPECT_FALSE(zet_failure().path.empty());
        EXPECT_TRUE(snapshot() == before) << "a refused run left a file or changed an input";
        // The EXPECT checks let the loop go on after a mismatch, so leftovers are cleared before
        // the next case takes its snapshot.
        restore(before);
    }
}

}  // namespace
