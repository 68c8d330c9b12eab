// SPDX-License-Identifier: Apache-2.0
// Outputs of the commands that move payload bytes, against outputs committed under
// fixtures/golden (made by fixtures/golden/make.sh with the program as it was then). With the clock
// pinned, every byte is fixed except where a command draws a key-grade AES key and IV: there the
// control blocks are opened (with openssl where they are sealed), their key, IV and digest are set
// aside and the payloads decrypted with openssl, and what remains must match byte for byte.
#include <cstring>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

class golden : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        auto r = zt::run_shell("bash " + zt::shell_quote(zt::fixture("golden/make.sh")) + " " +
                                   zt::shell_quote(zt::program()) + " out",
                               dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    bytes made(const std::string& name) { return zt::read_file(path("out/" + name)); }
    static bytes kept(const std::string& name) { return zt::read_file(zt::fixture("golden/" + name)); }

    // The raw public-key operation of openssl on each 256-byte chunk (every key here has 2048 bits).
    bytes unseal(const bytes& sealed, const std::string& pem)
    {
        bytes plain;
        for (size_t at = 0; at < sealed.size(); at += 256) {
            zt::write_file(path("chunk"), bytes(sealed.begin() + long(at), sealed.begin() + long(at + 256)));
            auto r = zt::run_shell("openssl pkeyutl -verifyrecover -inkey " + zt::shell_quote(zt::fixture(pem)) +
                                       " -pkeyopt rsa_padding_mode:none -in chunk -out plain",
                                   dir());
            EXPECT_EQ(r.status, 0) << r.err;
            bytes p = zt::read_file(path("plain"));
            EXPECT_EQ(p.size(), 256u);
            plain.insert(plain.end(), p.begin(), p.end());
        }
        return plain;
    }

    bytes decrypt(const bytes& data, const uint8_t* key, const uint8_t* iv)
    {
        zt::write_file(path("dec.in"), data);
        auto r = zt::run_shell("openssl enc -d -aes-256-cbc -nopad -K " + zt::to_hex(key, 32) + " -iv " +
                                   zt::to_hex(iv, 16) + " -in dec.in -out dec.out",
                               dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("dec.out"));
    }

    // The stored BL3x payload at `at` (control block, body, moved first sector) with its control
    // block opened and its key, IV and digest zeroed, and the payload in plain in its place.
    void open_stored(bytes& f, size_t at, const char* pem)
    {
        ASSERT_LE(at + 512, f.size());
        bytes blk(f.begin() + long(at), f.begin() + long(at + 512));
        if (pem) blk = unseal(blk, pem);
        ASSERT_EQ(get_le32(&blk[12]), 0x4354455Au);
        const uint32_t p = get_le32(&blk[16]);
        ASSERT_TRUE(p >= 512 && p % 512 == 0 && at + p + 512 <= f.size()) << p;
        const bytes enc = zt::cat(bytes(f.begin() + long(at + p), f.begin() + long(at + p + 512)),
                                  bytes(f.begin() + long(at + 512), f.begin() + long(at + p)));
        const bytes plain = decrypt(enc, &blk[64], &blk[96]);
        ASSERT_EQ(plain.size(), enc.size());
        memset(&blk[32], 0, 80);
        std::copy(blk.begin(), blk.end(), f.begin() + long(at));
        std::copy(plain.begin(), plain.begin() + 512, f.begin() + long(at + p));
        std::copy(plain.begin() + 512, plain.end(), f.begin() + long(at + 512));
    }

    // The upgrade signature at the end, opened, without the digest of the random bytes before it.
    void open_upgrade_block(bytes& f)
    {
        ASSERT_GE(f.size(), 512u);
        const size_t at = f.size() - 512;
        bytes blk = unseal(bytes(f.begin() + long(at), f.end()), "keys/rsa2048.k2a.pem");
        memset(&blk[16], 0, 32);
        std::copy(blk.begin(), blk.end(), f.begin() + long(at));
    }

    void expect_same(const bytes& now, const bytes& before, const std::string& name)
    {
        ASSERT_EQ(now.size(), before.size()) << name;
        size_t first = 0;
        while (first < now.size() && now[first] == before[first]) ++first;
        EXPECT_EQ(first, now.size()) << name << " differs first at byte " << first;
    }
};

TEST_F(golden, fixed_outputs_are_byte_identical)
{
    for (const char* name : {"upg.bin", "big.bl3sig", "hdr.bl3sig", "odd.lz4.bl3sig", "odd.bl3pkg", "bl2.pkg",
                             "bl30.pkg", "bl30.img", "bl31.img", "bl32.img", "bl33.img", "u-boot.bin",
                             "u-boot.bin.sd.bin", "u-boot.bin.usb.bl2", "u-boot.bin.usb.tpl", "u-boot.signed",
                             "u-boot.signed.sd.bin", "u-boot.signed.usb.bl2", "u-boot.signed.usb.tpl", "u-boot.keyed",
                             "u-boot.keyed.sd.bin", "u-boot.keyed.usb.bl2", "u-boot.keyed.usb.tpl"})
        expect_same(made(name), kept(name), name);
}

TEST_F(golden, outputs_under_fresh_aes_keys_match_outside_key_iv_and_ciphertext)
{
    // Control blocks in plain (--bl3enc) and sealed with the device key (--efsgen).
    const struct {
        const char* name;
        const char* pem;
    } single[] = {{"big.enc", nullptr},
                  {"hdr.enc", nullptr},
                  {"odd.lz4.enc", nullptr},
                  {"user.efuse", "keys/rsa2048.k2a.pem"},
                  {"odd.efuse", "keys/rsa2048.k2a.pem"}};
    for (const auto& c : single) {
        SCOPED_TRACE(c.name);
        bytes now = made(c.name), before = kept(c.name);
        ASSERT_EQ(now.size(), before.size());
        open_stored(now, 0, c.pem);
        open_stored(before, 0, c.pem);
        expect_same(now, before, c.name);
    }

    // --binsig: key digest, the sealed payload, the upgrade signature.
    {
        bytes now = made("big.binsig"), before = kept("big.binsig");
        ASSERT_EQ(now.size(), before.size());
        for (bytes* f : {&now, &before}) {
            open_stored(*f, 32, "keys/rsa2048.k2a.pem");
            open_upgrade_block(*f);
        }
        expect_same(now, before, "big.binsig");
    }

    // --imgsig: the header page, each piece's sealed payload on its pages, the upgrade signature.
    {
        bytes now = made("boot.imgsig"), before = kept("boot.imgsig");
        ASSERT_EQ(now.size(), before.size());
        ASSERT_GE(now.size(), 2048u);
        for (bytes* f : {&now, &before}) {
            size_t at = 2048;
            for (size_t field : {8, 16, 24}) {
                const uint32_t stored = get_le32(&(*f)[field]);
                if (!stored) continue;
                open_stored(*f, at, "keys/rsa2048.k2a.pem");
                at += (stored + 2047) / 2048 * 2048;
            }
            open_upgrade_block(*f);
        }
        expect_same(now, before, "boot.imgsig");
    }
}

}  // namespace
