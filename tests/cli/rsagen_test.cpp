// SPDX-License-Identifier: Apache-2.0
// --rsagen as a user runs it: the six files byte for byte, checked against OpenSSL's reading of
// the PEM file, and every refusal leaving nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <map>

#include "support/test_support.h"

namespace {

using zt::bytes;

const std::string stamp = "20260101000000";
constexpr size_t slot_size = 552;
const char* const labels[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

bytes slot(const bytes& file, int i) { return bytes(file.begin() + i * long(slot_size), file.begin() + (i + 1) * long(slot_size)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t slot_words(const bytes& s) { return le32(&s[544]); }

// The number of a slot as lower-case hex, most significant first, over its 4*W bytes.
std::string slot_hex(const bytes& s)
{
    size_t n = 4 * slot_words(s);
    bytes be(s.rend() - long(n), s.rend());
    return zt::to_hex(be);
}

std::string upper(std::string s)
{
    for (auto& c : s) c = char(toupper((unsigned char)c));
    return s;
}

// The decoded bytes between a PEM file's BEGIN and END lines with the given label, via openssl.
bytes pem_block(const std::string& pem, const std::string& label, const std::string& dir)
{
    auto r = zt::run_shell("sed -n '/BEGIN " + label + "/,/END " + label + "/p' " + zt::shell_quote(pem) +
                               " | sed '1d;$d' | openssl base64 -d | od -An -v -tx1 | tr -d ' \\n'",
                           dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return zt::from_hex(r.out);
}

mode_t file_mode(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

class rsagen : public zt::scratch_test {
protected:
    zt::run_result gen(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"--rsagen"};
        args.insert(args.end(), options.begin(), options.end());
        return zt::run_program(args, dir(), zt::epoch_env());
    }

    std::string fail_line(int code) { return zt::program() + " rsagen fail[" + std::to_string(code) + "]!\n"; }
};

TEST_F(rsagen, defaults_write_six_files_named_from_the_date)
{
    auto r = gen({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");  // nothing is printed on success
    const std::string all = stamp + ".zet_rsa_key_all_NED.k2a", pub = stamp + ".zet_rsa_key_pub_NEX.k2e",
                      prv = stamp + ".zet_rsa_key_prv_NXD.k2d", txt = stamp + ".zet_rsa_key_all_TXT.txt",
                      aes = stamp + ".zet_aes_key.aes", pem = all + ".pem";
    std::vector<std::string> want = {all, pub, prv, txt, aes, pem};
    std::sort(want.begin(), want.end());
    ASSERT_EQ(zt::list_dir(dir()), want);
    for (const auto& f : {all, pub, prv}) EXPECT_EQ(zt::file_size(path(f)), 4680) << f;
    EXPECT_EQ(zt::file_size(path(aes)), 32);
    // Everything but the public key is secret.
    for (const auto& f : {all, prv, txt, aes, pem}) EXPECT_EQ(file_mode(path(f)) & 077, 0u) << f;

    const std::string text = zt::read_text(path(pem));
    auto check = zt::run_shell("openssl rsa -check -noout -in " + zt::shell_quote(pem), dir());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(text.find("AES KEY"), std::string::npos);
    const std::string help = "-----BEGIN ZETORIN HELP INFO-----\nZetorin RSA2048[E=0x10001] key file\nFile : " + pem +
                             "\nDate : 2026/01/01 00:00:00\n-----END ZETORIN HELP INFO-----\n";
    ASSERT_GE(text.size(), help.size());
    EXPECT_EQ(text.substr(text.size() - help.size()), help);
    // Base64 in lines of 64 characters between the boundaries, only the last one shorter.
    auto lines = lines_of(text.substr(0, text.size() - help.size()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(lines.back(), "-----END RSA PRIVATE KEY-----");
    for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
}

TEST_F(rsagen, binary_files_hold_the_numbers_openssl_reads_in_their_slots)
{
    ASSERT_EQ(gen({"--ned", "k.all", "--nex", "k.pub", "--nxd", "k.prv", "--txt", "k.txt"}).status, 0);
    auto want = zt::openssl_rsa_numbers("k.all.pem", dir());
    bytes all = zt::read_file(path("k.all")), pub = zt::read_file(path("k.pub")), prv = zt::read_file(path("k.prv"));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(labels[i]);
        bytes s = slot(all, i);
        EXPECT_EQ(zt::strip_zeros(slot_hex(s)), want[labels[i]]);
        // W covers the number's bytes, zero up to whole words, the last four bytes are zero.
        size_t size = want[labels[i]].size() / 2;
        EXPECT_EQ(slot_words(s), (size + 3) / 4);
        for (size_t b = size; b < 4 * slot_words(s); ++b) EXPECT_EQ(s[b], 0) << b;
        EXPECT_EQ(le32(&s[548]), 0u);
    }
    EXPECT_EQ(slot_words(slot(all, 0)), 64u);
    EXPECT_EQ(slot_words(slot(all, 1)), 1u);
    EXPECT_EQ(slot_words(slot(all, 3)), 32u);

    // Public key: N and E, then one filler block six times; private key: that filler for E.
    const bytes filler = slot(pub, 2);
    EXPECT_EQ(slot(pub, 0), slot(all, 0));
    EXPECT_EQ(slot(pub, 1), slot(all, 1));
    for (int i = 2; i < 8; ++i) EXPECT_EQ(slot(pub, i), filler) << i;
    EXPECT_EQ(slot(prv, 0), slot(all, 0));
    EXPECT_EQ(slot(prv, 1), filler);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(slot(prv, i), slot(all, i)) << i;
    EXPECT_NE(slot(all, 2), filler);

    // Information blocks: the file's own name and the tag text, each zero-terminated.
    const struct {
        const bytes& file;
        std::string name, tag;
    } infos[] = {{all, "k.all", "@@@@RSA2048#E10001@k2a@@@@"},
                 {pub, "k.pub", "@@@@RSA2048#E10001@k2e@@@@"},
                 {prv, "k.prv", "@@@@RSA2048@k2d@@@@"}};
    for (const auto& info : infos) {
        std::string head = info.name + '\0' + info.tag + '\0';
        EXPECT_EQ(std::string(info.file.begin() + 4416, info.file.begin() + 4416 + long(head.size())), head);
    }
}

// The text key file as the format describes it, rebuilt from the slots of the all-numbers file.
std::string expected_text(const bytes& all, const std::string& name, const std::string& key_line)
{
    const std::string hashes(128, '#');
    const std::string banner = "\n\n" + hashes +
                               "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! Otherwise "
                               "some uncorrectable error will come!\n#\n" +
                               hashes + "\n\n";
    std::string t;
    for (int i = 0; i < 8; ++i) t += std::string(labels[i]) + " = " + upper(slot_hex(slot(all, i))) + "\n";
    t += banner;
    for (int i = 0; i < 8; ++i) {
        std::string hex = upper(slot_hex(slot(all, i)));
        t += std::string("\nunsigned char key_") + labels[i] + "[] = {\n";
        for (size_t b = 0; b < hex.size() / 2; ++b) {
            t += "0x" + hex.substr(2 * b, 2) + ",";
            if ((b + 1) % 16 == 0) t += "\n";
        }
        t += "};\n";
    }
    t += banner;
    return t + "FILE : " + name + "\n\n" + key_line + "\n\ncreated on 2026/01/01 00:00:00\n";
}

TEST_F(rsagen, text_file_lists_the_slots_as_hex_lines_and_c_arrays)
{
    ASSERT_EQ(gen({"--keylen", "1024", "--exp", "3", "--ned", "k.all", "--txt", "k.txt"}).status, 0);
    bytes all = zt::read_file(path("k.all"));
    std::string text = zt::read_text(path("k.txt"));
    EXPECT_EQ(text, expected_text(all, "k.txt", "Zetorin RSA1024[E=0x3] key file"));
    EXPECT_NE(text.find("\nE = 00000003\n"), std::string::npos);
}

TEST_F(rsagen, every_size_and_exponent_gives_keys_that_openssl_and_rsacheck_accept)
{
    const struct {
        const char* bits;
        const char* exp;
        std::string e_hex;  // E in the DER, 3 bytes
        std::string tag;
    } cases[] = {
        {"1024", "3", "000003", "@@@@RSA1024#E0003@k1a@@@@"},
        {"1024", "0x10001", "010001", "@@@@RSA1024#E10001@k1a@@@@"},
        {"1024", "1374b", "01374b", "@@@@RSA1024#E1374B@k1a@@@@"},
        {"2048", "3", "000003", "@@@@RSA2048#E0003@k2a@@@@"},
        {"4096", "0x1374B", "01374b", "@@@@RSA4096#E1374B@k4a@@@@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + "/" + c.exp);
        for (const auto& f : zt::list_dir(dir())) std::remove(path(f).c_str());
        ASSERT_EQ(gen({"--keylen", c.bits, "--exp", c.exp, "--ned", "k", "--txt", "k.txt", "--aes", "k.aes"}).status, 0);
        auto check = zt::run_shell("openssl rsa -check -noout -in k.pem", dir());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(zt::openssl_rsa_numbers("k.pem", dir())["E"], zt::strip_zeros(c.e_hex));
        const size_t len = size_t(atoi(c.bits)) / 8;

        // Fixed widths: N over len bytes with a zero in front (its top bit is set), E over 3 bytes.
        bytes der = pem_block("k.pem", "RSA PRIVATE KEY", dir());
        ASSERT_GT(der.size(), 7 + 5 + len + 5);
        EXPECT_EQ(zt::to_hex(bytes(der.begin(), der.begin() + 7)).substr(0, 4), "3082");
        EXPECT_EQ(size_t(der[2]) << 8 | der[3], der.size() - 4);
        EXPECT_EQ(zt::to_hex(bytes(der.begin() + 4, der.begin() + 7)), "020100");
        std::string n_header = len == 128 ? "02818100" : len == 256 ? "0282010100" : "0282020100";
        EXPECT_EQ(zt::to_hex(bytes(der.begin() + 7, der.begin() + 7 + long(n_header.size() / 2))), n_header);
        size_t e_at = 7 + n_header.size() / 2 + len;
        EXPECT_EQ(zt::to_hex(bytes(der.begin() + long(e_at), der.begin() + long(e_at) + 5)), "0203" + c.e_hex);

        bytes all = zt::read_file(path("k"));
        std::string tag(all.begin() + 4416 + 2, all.begin() + 4416 + 2 + long(c.tag.size()));
        EXPECT_EQ(tag, c.tag);

        // The AES key file and the AES block carry the same key; the block ends in 64 zero bytes.
        bytes aes = zt::read_file(path("k.aes"));
        bytes block = pem_block("k.pem", "AES KEY", dir());
        ASSERT_EQ(aes.size(), 32u);
        ASSERT_EQ(block.size(), 96u);
        EXPECT_EQ(bytes(block.begin(), block.begin() + 32), aes);
        EXPECT_EQ(bytes(block.begin() + 32, block.end()), bytes(64, 0));
        std::string pem = zt::read_text(path("k.pem"));
        EXPECT_NE(pem.find("] and AES key file\n"), std::string::npos);

        for (const char* key : {"--rsakey=k", "--rsakey=k.txt", "--pemkey=k.pem"}) {
            auto v = zt::run_program({"--rsacheck", key}, dir());
            EXPECT_EQ(v.status, 0) << key << "\n" << v.out;
            EXPECT_NE(v.out.find(" pass!\n"), std::string::npos) << key;
        }
    }
}

TEST_F(rsagen, refusals_create_no_file)
{
    mkdir(path("k.pem").c_str(), 0755);  // the PEM name of --ned k is taken by a directory
    const std::string long237(237, 'n'), long244(244, 'n');
    const struct {
        std::vector<std::string> options;
        int code;
        std::string message;
    } cases[] = {
        {{"--keylen", "3072"}, 3101,
         "zet log : Illegal RSA key size [3072]!\n\tRecommend key length :  1024, 2048 or 4096!\n"},
        {{"--keylen", "2048bits"}, 3101,
         "zet log : Illegal RSA key size [2048bits]!\n\tRecommend key length :  1024, 2048 or 4096!\n"},
        // Read as hexadecimal: 65537 is 0x65537.
        {{"--exp", "65537"}, 3102,
         "zet log : Illegal exponent for RSA key [0x65537]!\n\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n"},
        {{"--exp", "-3"}, 3102,
         "zet log : Illegal exponent for RSA key [-3]!\n\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n"},
        {{"--ned", "a", "--nex", "a"}, 3104, ""},
        {{"--ned", "a", "--aes", "a.pem"}, 3104, ""},
        {{"--txt", "a", "--aes", "./a"}, 3104, ""},
        {{"--txt", "no/such/dir/k.txt"}, 3114, "File open error: no/such/dir/k.txt\n"},
        {{"--keylen", "1024", "--ned", "k"}, 3116, "File open error: k.pem\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        auto r = gen(c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(fail_line(c.code)), std::string::npos) << r.out;
        if (!c.message.empty()) {
            EXPECT_EQ(r.out, c.message + fail_line(c.code));
        }
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"k.pem"});
    }
    // Names longer than an information block holds are taken; the block keeps what fits of the
    // base name, in front of its tag text.
    mkdir(path("sub").c_str(), 0755);
    auto r = gen({"--keylen", "1024", "--ned", "sub/" + long237, "--nxd", long244});
    ASSERT_EQ(r.status, 0) << r.out;
    const struct {
        std::string file, tag;
    } blocks[] = {{"sub/" + long237, "@@@@RSA1024#E10001@k1a@@@@"}, {long244, "@@@@RSA1024@k1d@@@@"}};
    for (const auto& b : blocks) {
        bytes file = zt::read_file(path(b.file));
        ASSERT_EQ(file.size(), 4680u);
        std::string block(file.begin() + 8 * 552, file.end());
        const size_t kept = 264 - 2 - b.tag.size();
        const std::string base = b.file.substr(b.file.find_last_of('/') + 1);  // the whole name when no '/'
        EXPECT_EQ(block.substr(0, kept + 1 + b.tag.size() + 1), base.substr(0, kept) + '\0' + b.tag + '\0');
    }
}

TEST_F(rsagen, a_full_disk_fails_and_removes_the_files_already_written)
{
    // Room for the first key file only (or, with a file-size limit, for the binary files but not
    // the text file): the run fails part-way and leaves no file, not even a complete one.
    zt::small_disk disk(path("disk"), 8192);
    auto r = zt::run_program_on(disk, {"--rsagen", "--keylen", "2048"}, path("disk"));
    EXPECT_NE(r.status, 0);
    // Which file meets the full disk depends on buffering; whichever it is, its own code fails the run.
    bool write_code = false;
    for (int code = 3111; code <= 3116; ++code)
        write_code = write_code || r.out.find("rsagen fail[" + std::to_string(code) + "]!") != std::string::npos;
    EXPECT_TRUE(write_code) << r.out;
    EXPECT_EQ(zt::list_dir(path("disk")), std::vector<std::string>{});
}

TEST_F(rsagen, an_existing_key_file_is_never_overwritten)
{
    // Each of the six names taken in turn by an earlier file: a repeated command must not replace
    // a root key, so it refuses before it makes any file.
    const std::vector<std::string> names = {"k.a", "k.e", "k.d", "k.txt", "k.aes", "k.a.pem"};
    const std::vector<std::string> options = {"--keylen", "1024", "--ned", "k.a", "--nex", "k.e", "--nxd",
                                              "k.d", "--txt", "k.txt", "--aes", "k.aes"};
    for (const auto& taken : names) {
        SCOPED_TRACE(taken);
        zt::write_text(path(taken), "the only copy");
        auto r = gen(options);
        EXPECT_EQ(r.out, fail_line(3117));
        EXPECT_EQ(zt::read_text(path(taken)), "the only copy");
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{taken});
        std::remove(path(taken).c_str());
    }
    // A link to a key file counts as the key file.
    zt::write_text(path("root.key"), "the only copy");
    ASSERT_EQ(symlink("root.key", path("k.a").c_str()), 0);
    EXPECT_EQ(gen(options).out, fail_line(3117));
    EXPECT_EQ(zt::read_text(path("root.key")), "the only copy");

    // With every name free, the run writes all six; repeated, it refuses and keeps them.
    std::remove(path("k.a").c_str());
    std::remove(path("root.key").c_str());
    ASSERT_EQ(gen(options).status, 0);
    const bytes first = zt::read_file(path("k.a"));
    EXPECT_EQ(gen(options).out, fail_line(3117));
    EXPECT_EQ(zt::read_file(path("k.a")), first);
    EXPECT_EQ(zt::list_dir(dir()).size(), 6u);
}

TEST_F(rsagen, a_read_only_output_directory_fails_with_nothing_written)
{
    mkdir(path("ro").c_str(), 0555);
    if (geteuid() == 0) {
        const std::string q = zt::shell_quote(path("ro"));
        ASSERT_EQ(zt::run_shell("mount --bind " + q + " " + q + " && mount -o remount,bind,ro " + q).status, 0);
    }
    auto r = gen({"--keylen", "1024", "--ned", "ro/k.a", "--nex", "k.e", "--nxd", "k.d", "--txt", "k.txt", "--aes",
                  "k.aes"});
    if (geteuid() == 0) zt::run_shell("umount " + zt::shell_quote(path("ro")));
    EXPECT_EQ(r.out, "File open error: ro/k.a\n" + fail_line(3111));
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"ro"});
    EXPECT_EQ(zt::list_dir(path("ro")), std::vector<std::string>{});
}

}  // namespace
