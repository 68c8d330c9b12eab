// SPDX-License-Identifier: Apache-2.0
// --keysig(3) in two steps: a signing request from the public root key, a signature made by
// openssl from the PEM form of the private key, and the signed keymax from both.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "keys/keys_errors.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

const std::string k1024 = fixture("keys/rsa1024.k1e"), k2048 = fixture("keys/rsa2048.k2e"),
                  k4096 = fixture("keys/rsa4096.k4e"), k2048e3 = fixture("keymax/rsa2048e3.k2e"),
                  k1024x = fixture("keymax/rsa1024x.k1e");

// The "key: value" lines of a request.
std::map<std::string, std::string> request_lines(const std::string& text)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
        lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
}

// The request text with the value of line `key` replaced.
std::string with_line(const std::string& text, const std::string& key, const std::string& value)
{
    const size_t at = text.find("\n" + key + ": ");
    const size_t from = at + key.size() + 3, to = text.find('\n', from);
    return text.substr(0, from) + value + text.substr(to);
}

// One hex digit changed at `at` of a hex string.
std::string flip_digit(std::string hex, size_t at)
{
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
}

class keysig_offline : public zt::program_test {
protected:
    // The root keys of every run here: two 2048-bit keys, one of 1024 and one of 4096 bits.
    std::vector<std::string> keys_args(const std::string& word)
    {
        return {word,     "--rkey1", k2048,    "--rkey2", k2048e3, "--rkey3", k1024,   "--rkey4",
                k4096,    "--ukey1", k1024x,   "--ukey2", k2048e3};
    }

    std::string make_request(const std::string& word, const std::string& skey, const std::string& name = "k.req")
    {
        auto args = keys_args(word);
        args.insert(args.end(), {"--skey", skey, "--request", name});
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        return zt::read_text(path(name));
    }

    // Signs a request with openssl: the digest under digest:sha256, or the DigestInfo with plain
    // PKCS#1 v1.5 padding.
    void openssl_sign(const std::string& text, const std::string& pem, bool digestinfo, const std::string& out)
    {
        const auto lines = request_lines(text);
        zt::write_file(path("tbs.bin"), zt::from_hex(lines.at(digestinfo ? "digestinfo" : "digest")));
        const std::string option = digestinfo ? "" : " -pkeyopt digest:sha256";
        const auto r = zt::run_shell("openssl pkeyutl -sign -inkey " + zt::shell_quote(pem) + option +
                                         " -in tbs.bin -out " + zt::shell_quote(out),
                                     dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

TEST_F(keysig_offline, two_steps_give_the_keymax_of_one_step_byte_for_byte)
{
    const struct {
        const char* word;
        std::string root;  // the key to sign with, without its extension
        const char* complete;
        const char* pub;
        int index;
        bool digestinfo;
    } cases[] = {
        {"--keysig", "keys/rsa2048", ".k2a", ".k2e", 1, false},
        {"--keysig3", "keys/rsa2048", ".k2a", ".k2e", 1, true},
        {"--keysig", "keys/rsa1024", ".k1a", ".k1e", 3, true},
        {"--keysig3", "keys/rsa4096", ".k4a", ".k4e", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.root);
        for (const auto& name : zt::list_dir(dir())) std::remove(path(name).c_str());
        const std::string pub = fixture(c.root + c.pub);
        const std::string complete = fixture(c.root + c.complete), pem = complete + ".pem";
        auto one = keys_args(c.word);
        one.insert(one.end(), {"--skey", complete, "--output", "one.bin"});
        ok(one);

        const auto before = zt::list_dir(dir());
        const std::string text = make_request(c.word, pub);
        // The request is all the first step writes.
        auto after = zt::list_dir(dir());
        after.erase(std::find(after.begin(), after.end(), "k.req"));
        EXPECT_EQ(after, before);
        const auto lines = request_lines(text);
        EXPECT_EQ(lines.at("key-index"), std::to_string(c.index));
        EXPECT_EQ(lines.at("generation"), c.word == std::string("--keysig") ? "2" : "3");
        // The public numbers are those openssl reads from the private key.
        const auto numbers = zt::openssl_rsa_numbers(pem, dir());
        EXPECT_EQ(zt::strip_zeros(lines.at("modulus")), numbers.at("N"));
        EXPECT_EQ(zt::strip_zeros(lines.at("exponent")), numbers.at("E"));

        openssl_sign(text, pem, c.digestinfo, "sig.bin");
        ok({c.word, "--request", "k.req", "--signature", "sig.bin", "--output", "two.bin"});
        EXPECT_EQ(zt::read_file(path("two.bin")), zt::read_file(path("one.bin")));

        // A complete key file serves the first step as well, and gives the same request.
        EXPECT_EQ(make_request(c.word, complete, "k2.req"), text);
    }
}

TEST_F(keysig_offline, a_wrong_signature_or_changed_request_is_refused_and_nothing_is_written)
{
    const std::string good = make_request("--keysig", k2048);  // root key 1
    const std::string pem = fixture("keys/rsa2048.k2a.pem");
    const auto lines = request_lines(good);
    // The right key over another digest, and root key 2 (of the same length) over its own keymax.
    const std::string digest = flip_digit(lines.at("digest"), 0);
    openssl_sign(with_line(good, "digest", digest), pem, false, "other.sig");
    auto by_key2 = keys_args("--keysig");
    by_key2.insert(by_key2.end(), {"--skey", fixture("keymax/rsa2048e3.k2a"), "--output", "key2.bin"});
    ok(by_key2);
    zt::write_file(path("foreign.sig"), zt::slice(zt::read_file(path("key2.bin")), 16 + 64, 256));
    openssl_sign(good, pem, false, "right.sig");
    const bytes right = zt::read_file(path("right.sig"));
    zt::write_file(path("short.sig"), zt::slice(right, 0, 255));
    zt::write_file(path("long.sig"), zt::cat(right, bytes(1, 0)));

    // A digest and DigestInfo that agree with each other, not with the keymax.
    const std::string moved_digest =
        with_line(with_line(good, "digest", digest), "digestinfo", flip_digit(lines.at("digestinfo"), 38));
    // A byte of the user matrix.
    const std::string moved_keymax = with_line(good, "keymax", flip_digit(lines.at("keymax"), 2 * 2100));
    const std::string without_format = good.substr(0, good.find("format: ")) + good.substr(good.find("generation: "));
    const struct {
        const char* name;
        std::string request;  // text of k.req for the run, empty: the good one
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"signature by another root key", "", {"--keysig", "--signature", "foreign.sig"}, ZET_E_KEYREQ_SIG_VERIFY},
        {"signature over another digest", "", {"--keysig", "--signature", "other.sig"}, ZET_E_KEYREQ_SIG_VERIFY},
        {"truncated signature", "", {"--keysig", "--signature", "short.sig"}, ZET_E_KEYREQ_SIG_LENGTH},
        {"signature with a byte more", "", {"--keysig", "--signature", "long.sig"}, ZET_E_KEYREQ_SIG_LENGTH},
        {"no signature file", "", {"--keysig", "--signature", "none.sig"}, ZET_E_KEYREQ_SIG_READ},
        {"digest edited with its DigestInfo", moved_digest, {"--keysig", "--signature", "right.sig"},
         ZET_E_KEYREQ_DIGEST},
        {"digest edited alone", with_line(good, "digest", digest), {"--keysig", "--signature", "right.sig"},
         ZET_E_KEYREQ_FORM},
        {"keymax edited", moved_keymax, {"--keysig", "--signature", "right.sig"}, ZET_E_KEYREQ_DIGEST},
        {"modulus edited", with_line(good, "modulus", flip_digit(lines.at("modulus"), 10)),
         {"--keysig", "--signature", "right.sig"}, ZET_E_KEYREQ_KEY},
        {"key index edited", with_line(good, "key-index", "2"), {"--keysig", "--signature", "right.sig"},
         ZET_E_KEYREQ_KEY},
        {"key digest edited", with_line(good, "key-digest", flip_digit(lines.at("key-digest"), 5)),
         {"--keysig", "--signature", "right.sig"}, ZET_E_KEYREQ_KEY},
        {"format line missing", without_format, {"--keysig", "--signature", "right.sig"}, ZET_E_KEYREQ_FORM},
        {"line repeated", good + "key-bits: 2048\n", {"--keysig", "--signature", "right.sig"}, ZET_E_KEYREQ_FORM},
        {"unknown line", good + "note: x\n", {"--keysig", "--signature", "right.sig"}, ZET_E_KEYREQ_FORM},
        {"request cut short", good.substr(0, good.size() - 100), {"--keysig", "--signature", "right.sig"},
         ZET_E_KEYREQ_FORM},
        {"request of the other command word", "", {"--keysig3", "--signature", "right.sig"}, ZET_E_KEYREQ_GENERATION},
        {"a key option beside the signature", "", {"--keysig", "--signature", "right.sig", "--skey", k2048e3},
         ZET_E_KEYREQ_OPTIONS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_text(path("k.req"), c.request.empty() ? good : c.request);
        auto args = c.args;
        args.insert(args.end(), {"--request", "k.req", "--output", "kmx.bin"});
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line(args[0].substr(2), c.code)), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(zt::exists(path("kmx.bin")));
    }
    // The checks refuse what they must, not everything: the request's own key signs it.
    zt::write_text(path("k.req"), good);
    ok({"--keysig", "--request", "k.req", "--signature", "right.sig", "--output", "kmx.bin"});
}

TEST_F(keysig_offline, the_first_step_refuses_what_it_cannot_make_a_request_of)
{
    const struct {
        const char* name;
        std::vector<std::string> extra;
        int code;
    } cases[] = {
        {"signing key not a root key", {"--skey", k1024x, "--request", "k.req"}, ZET_E_MEMBER_NO_MATCH},
        {"an output beside the request", {"--skey", k2048, "--request", "k.req", "--output", "kmx.bin"},
         ZET_E_KEYREQ_OPTIONS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = keys_args("--keysig");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line("keysig", c.code)), std::string::npos) << r.out << r.err;
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
}

// The committed request is what the first step writes today: its lines and the keymax inside stay.
TEST_F(keysig_offline, the_committed_request_is_the_one_the_first_step_writes)
{
    const std::string text = make_request("--keysig3", k2048);
    EXPECT_EQ(text, zt::read_text(fixture("keymax/rsa2048.req")));
}

// Neither step writes over a file it reads: the request over a key, the keymax over the request or
// the signature. Each is a mistake in the command line, and the file keeps its bytes.
TEST_F(keysig_offline, no_step_writes_over_its_own_inputs)
{
    zt::write_file(path("root.k2e"), zt::read_file(k2048));
    const std::string good = make_request("--keysig", k2048);
    openssl_sign(good, fixture("keys/rsa2048.k2a.pem"), false, "sig.bin");
    const std::vector<std::vector<std::string>> runs = {
        {"--keysig", "--rkey1", "root.k2e", "--ukey1", k1024x, "--skey", "root.k2e", "--request", "root.k2e"},
        {"--keysig", "--request", "k.req", "--signature", "sig.bin", "--output", "k.req"},
        {"--keysig", "--request", "k.req", "--signature", "sig.bin", "--output", "sig.bin"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const auto before = zt::snapshot_dir(dir());
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(zt::snapshot_dir(dir()) == before);
    }
}

}  // namespace
