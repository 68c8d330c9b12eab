// SPDX-License-Identifier: Apache-2.0
// --info as a user runs it: every kind the program writes is recognised with its parts, keys and
// checks, the JSON is read back by python3's json module (which also proves every member is there
// with its type) after it was held to the published schema, the facts are held against openssl and against the bytes of the files, a changed
// byte in any signed or encrypted part fails the check it belongs to, and an empty, cut or foreign
// file is reported as such. Nothing is ever written.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "format/bl3x_image.h"
#include "commands/key_sources.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;

const std::string package = fixture("packages/rsa2048.pkg");
// The published schema of the JSON object and the checker that holds each output to it, in the
// tree the fixtures come from; run by Debian's python3, which python3-jsonschema serves.
const std::filesystem::path source_dir = std::filesystem::path(fixture("x")).parent_path().parent_path().parent_path();
const std::string info_schema = (source_dir / "docs/info.schema.json").string();
const std::string schema_checker_dir = (source_dir / "tests/support").string();
const std::string python = zt::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const std::vector<std::string> device_env = {"ZET_DEVICE_KEY=" + fixture("keys/rsa2048.k2a")};

// Holds the output to the schema, checks the members and their JSON types, then prints one
// tab-separated line per fact. Arguments: the output, the checker's directory, the schema.
const char* const flatten_py = R"PY(
import json, sys
sys.path.insert(0, sys.argv[2])
import check_info_json
check_info_json.check_file(sys.argv[3], sys.argv[1])
lines = open(sys.argv[1]).read().split('\n')
d = json.loads(lines[0])
rest = [l for l in lines[1:] if l]
assert not rest, rest
for name, kind in (('file', str), ('kind', str), ('size', int), ('parts', list), ('keys', list),
                   ('checks', list), ('skipped', list), ('fields', dict), ('ok', bool)):
    assert isinstance(d[name], kind), name
assert d['generation'] in (None, 2, 3)
hexes = [d['root_key_hash']] + [k[m] for k in d['keys'] for m in ('digest', 'fingerprint')]
for h in hexes:
    assert h is None or (len(h) == 64 and h == h.lower() and int(h, 16) >= 0), h
for p in d['parts']:
    assert type(p['offset']) is int and type(p['size']) is int and type(p['encrypted']) is bool
    print('part', p['name'], p['offset'], p['size'], int(p['encrypted']), sep='\t')
for k in d['keys']:
    assert k['bits'] is None or type(k['bits']) is int
    assert k['exponent'] is None or type(k['exponent']) is int
    print('key', k['role'], k['bits'] or '', k['exponent'] or '', k['digest'] or '', k['position'] or '',
          k['fingerprint'] or '', sep='\t')
for c in d['checks']:
    assert type(c['ok']) is bool and type(c['what']) is str and type(c['detail']) is str
    print('check', c['what'], int(c['ok']), sep='\t')
for s in d['skipped']:
    assert s['needs'] is None or (type(s['needs']) is str and s['needs']), s
    print('skipped', s['what'], sep='\t')
    print('needs', s['what'], s['needs'] or '', sep='\t')
assert d['not_made'] == sum(1 for s in d['skipped'] if s['needs']), d['not_made']
for n, v in d['fields'].items():
    print('field', n, v, sep='\t')
assert d['ok'] == (all(c['ok'] for c in d['checks']) and d['problem'] is None)
print('kind', d['kind'], sep='\t')
print('size', d['size'], sep='\t')
print('generation', d['generation'] or 0, sep='\t')
print('root', d['root_key_hash'] or '', sep='\t')
print('ok', int(d['ok']), sep='\t')
print('problem', d['problem']['code'] if d['problem'] else 0, sep='\t')
)PY";

struct key_view {
    std::string bits, exponent, digest, position, fingerprint;
};

// What one --info --json run reported.
struct info_view {
    int status = -1;
    std::string raw;  // standard output as printed
    std::string err;  // standard error: the fail and reason lines of a failed run
    std::string kind, generation, root, ok, problem, size;
    std::map<std::string, std::string> parts;  // name -> "offset size encrypted"
    std::map<std::string, key_view> keys;      // role -> key
    std::map<std::string, bool> checks;        // what -> ok
    std::vector<std::string> skipped;
    std::map<std::string, std::string> needs;  // skipped check -> what would make it, or ""
    std::map<std::string, std::string> fields;
};

std::vector<std::string> split(const std::string& line, char sep)
{
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

class info_test : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zt::write_text(path("flatten.py"), flatten_py);
    }

    info_view info(const std::string& file, std::vector<std::string> options = {},
                   const std::vector<std::string>& env = {})
    {
        std::vector<std::string> args = {"--info", "--input", file};
        args.insert(args.end(), options.begin(), options.end());
        return info_run(args, env);
    }

    // --info --json with exactly `args` (less --json), read back as info() reads it.
    info_view info_run(std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        args.push_back("--json");
        const std::string file = args.size() > 2 ? args[2] : "";
        const zt::run_result r = zt::run_program(args, dir(), env);
        info_view v;
        v.status = r.status;
        v.raw = r.out;
        v.err = r.err;
        zt::write_text(path("out.json"), r.out);
        const zt::run_result f = zt::run_shell(python + " flatten.py out.json " + zt::shell_quote(schema_checker_dir) +
                                                   " " + zt::shell_quote(info_schema),
                                               dir());
        EXPECT_EQ(f.status, 0) << file << ": " << f.err << "\n" << r.out << r.err;
        for (const std::string& line : split(f.out, '\n')) {
            const auto w = split(line, '\t');
            if (w[0] == "part" && w.size() == 5) v.parts[w[1]] = w[2] + " " + w[3] + " " + w[4];
            if (w[0] == "key" && w.size() == 7) v.keys[w[1]] = {w[2], w[3], w[4], w[5], w[6]};
            if (w[0] == "check" && w.size() == 3) v.checks[w[1]] = w[2] == "1";
            if (w[0] == "skipped" && w.size() == 2) v.skipped.push_back(w[1]);
            if (w[0] == "needs" && w.size() == 3) v.needs[w[1]] = w[2];
            if (w[0] == "field" && w.size() == 3) v.fields[w[1]] = w[2];
            if (w.size() == 2) {
                std::map<std::string, std::string*> one = {{"kind", &v.kind}, {"generation", &v.generation},
                                                           {"root", &v.root},  {"ok", &v.ok},
                                                           {"problem", &v.problem}, {"size", &v.size}};
                if (one.count(w[0])) *one[w[0]] = w[1];
            }
        }
        return v;
    }

    void run_ok(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        const zt::run_result r = zt::run_program(args, dir(), env);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    }

    std::string copy(const std::string& fixture_name, const std::string& name)
    {
        zt::write_file(path(name), zt::read_file(fixture(fixture_name)));
        return path(name);
    }

    // The stage files a key package signs and encrypts, and a plain eFuse pattern.
    void make_signed_stages()
    {
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
        zt::write_file(path("bl30.bin"), zt::pattern_bytes(4096, 12));
        run_ok({"--bl2sig", "--input", path("bl2.bin"), "--zetuserkey", package, "--output", path("bl2.signed")});
        run_ok({"--bl2enc", "--input", path("bl2.signed"), "--aeskey", package, "--output", path("bl2.enc")});
        for (const std::string s : {"bl30", "bl40"}) {
            run_ok({"--" + s + "sig", "--input", path("bl30.bin"), "--zetuserkey", package, "--output", path(s + ".signed")});
            run_ok({"--" + s + "enc", "--input", path(s + ".signed"), "--aeskey", package, "--output", path(s + ".enc")});
        }
        run_ok({"--mkcusid", "--customerid", "0x1234", "--output", path("cusid.efuse")});
        zt::write_file(path("kernel"), zt::pattern_bytes(10000, 21));
        zt::write_file(path("ramdisk"), zt::pattern_bytes(3000, 22));
        ASSERT_EQ(zt::run_shell("mkbootimg --pagesize 2048 --kernel kernel --ramdisk ramdisk -o boot.img", dir()).status, 0);
    }

    // A second-generation signed boot loader (boot2.bin, and p.efuse for it), built as the boot
    // chain reads one: the BL2 area of --bl2sig and --bl2enc, a FIP area sealed with the BL2 key
    // whose table lists two entries and whose key blocks carry their keys, then the entries, each
    // a BL3x file sealed with its own key. `second_offset` replaces the second entry's offset when
    // nonzero. Entry offsets count from 16384 bytes before the FIP area.
    void build(uint64_t second_offset = 0)
    {
        zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
        run_ok({"--bl2sig", "--input", path("bl2.bin"), "--zetuserkey", package, "--output", path("bl2.sig")});
        run_ok({"--bl2enc", "--input", path("bl2.sig"), "--aeskey", package, "--output", path("bl2.enc")});
        run_ok({"--efsgen", "--zetuserkey", package, "--output", path("p.efuse")}, device_env);
        const bytes e1 = zt::sealed_bl3_image(zt::pattern_bytes(6000, 2), "keys/rsa1024.k1a");
        const bytes e2 = zt::sealed_bl3_image(zt::pattern_bytes(2000, 3), "keys/rsa4096.k4a");
        bytes table(16384, 0);
        fip_size = table.size() + 512;
        first = 65536 + fip_size;
        second = first + e1.size() - 1168;
        const bytes* entry[2] = {&e1, &e2};
        const uint32_t uuid[2] = {0x6D08D447, 0xA7EED0D6};  // BL31, BL33
        const size_t at[2] = {first, second};
        for (size_t i = 0; i < 2; ++i) {
            uint8_t* t = &table[16 + 40 * (i + 4)];
            put_le32(t, uuid[i]);
            put_le64(t + 16, i == 1 && second_offset ? second_offset : at[i] - 65536 + 16384);
            put_le64(t + 24, entry[i]->size() - 1168);
            std::copy(entry[i]->begin() + 88, entry[i]->begin() + 1168, table.begin() + 3520 + 1080 * long(8 - i));
            std::copy(entry[i]->begin() + 1136, entry[i]->begin() + 1168, table.begin() + 3200 + 32 * long(i + 4));
        }
        image = zt::cat(zt::read_file(path("bl2.enc")), zt::slice(zt::sealed_bl3_image(table, "keys/rsa2048.k2a"), 1168, fip_size));
        image = zt::cat(zt::cat(image, zt::tail(e1, 1168)), zt::tail(e2, 1168));
        zt::write_file(path("boot2.bin"), image);
    }

    bytes image;
    size_t fip_size = 0, first = 0, second = 0;
};

std::string part_of(const info_view& v, const std::string& name)
{
    auto it = v.parts.find(name);
    return it == v.parts.end() ? "(none)" : it->second;
}

// ---- every kind, with the layout facts the other tests of these files rely on

TEST_F(info_test, every_kind_the_program_writes_is_recognised_with_its_layout)
{
    make_signed_stages();
    zt::write_file(path("short.3num"), zt::slice(zt::read_file(fixture("keys/rsa1024.k1a")), 0, 1696));
    const std::string g = "golden/";
    const struct {
        std::string file;
        std::vector<std::string> options;
        bool device;
        const char* kind;
        int generation;
        std::vector<std::pair<std::string, std::string>> parts;  // name, "offset size encrypted"
    } cases[] = {
        {fixture("keys/rsa1024.k1a"), {}, false, "key-all", 0, {{"number D", "1104 552 0"}, {"information block", "4416 264 0"}}},
        {fixture("keys/rsa2048.k2e"), {}, false, "key-public", 0, {{"number N", "0 552 0"}}},
        {fixture("keys/rsa4096.k4d"), {}, false, "key-private", 0, {{"number E", "552 552 0"}}},
        {fixture("keys/rsa1024.3num"), {}, false, "key-three-number", 0, {{"number D", "1104 552 0"}}},
        {path("short.3num"), {}, false, "key-three-number", 0, {{"number D", "1104 552 0"}}},
        {fixture("keys/rsa2048.txt"), {}, false, "key-text", 0, {}},
        {fixture("keys/rsa2048.k2a.pem"), {}, false, "key-pem", 0, {}},
        {fixture("keys/rsa2048.aes"), {}, false, "aes-key", 0, {{"AES-256 key", "0 32 0"}}},
        {fixture("packages/keymax.bin"), {}, false, "keymax", 0, {{"root matrix", "1848 208 0"}, {"user matrix", "2056 208 0"}}},
        {package, {}, false, "key-package", 3, {{"keymax", "4680 2264 0"}, {"AES key", "6944 32 0"}}},
        {fixture(g + "bl2.pkg"), {}, false, "bl2", 0, {{"payload", "4096 61440 0"}}},
        {fixture(g + "bl30.pkg"), {}, false, "bl30", 0, {{"payload", "4096 4096 0"}}},
        {path("bl2.signed"), {}, false, "bl2", 3, {{"keymax", "16 2248 0"}, {"payload", "4096 61440 0"}}},
        {path("bl2.enc"), {"--zetuserkey", package}, false, "bl2-encrypted", 3, {{"keymax", "16 2248 1"}}},
        {path("bl30.enc"), {"--zetuserkey", package}, false, "bl30", 3, {{"keymax", "16 2248 1"}}},
        {path("bl40.enc"), {"--zetuserkey", package}, false, "bl40", 3, {{"keymax", "16 2248 1"}}},
        {fixture(g + "odd.bl3pkg"), {}, false, "bl3x", 3, {{"key record", "0 1168 0"}, {"payload", "1824 70000 0"}}},
        {fixture(g + "bl31.img"), {}, false, "bl3x", 3, {{"BL3X header block", "0 256 0"}, {"key record", "256 1168 0"}}},
        {fixture(g + "hdr.bl3sig"), {"--zetuserkey", package}, false, "bl3x", 3, {{"signature block", "1424 656 1"}}},
        {fixture(g + "odd.lz4.bl3sig"), {"--zetuserkey", package}, false, "bl3x", 3, {{"signature block", "1168 656 1"}}},
        {fixture(g + "hdr.enc"), {}, false, "bl3x-encrypted", 2, {{"control block", "0 512 0"}, {"payload", "512 70144 1"}}},
        {fixture(g + "big.binsig"), {"--zetuserkey", package}, false, "signed-binary", 2,
         {{"key digest", "0 32 0"}, {"upgrade signature", "140832 512 0"}}},
        {fixture(g + "boot.imgsig"), {"--zetuserkey", package}, false, "secure-kernel-image", 0,
         {{"header page", "0 2048 0"}, {"kernel", "2048 141312 1"}, {"upgrade signature", "200704 512 0"}}},
        {path("boot.img"), {}, false, "android-boot-image", 0, {{"kernel", "2048 10000 0"}, {"ramdisk", "12288 3000 0"}}},
        {fixture(g + "upg.bin"), {"--zetuserkey", package}, false, "upgrade-signature", 0,
         {{"content", "0 140000 0"}, {"upgrade signature", "140000 512 0"}}},
        {fixture(g + "u-boot.bin"), {}, false, "boot-loader", 3,
         {{"BL2 area", "0 65536 0"}, {"package header", "65536 16384 0"}, {"DDR firmware 0", "81920 16384 0"}}},
        // A digest-only image stays good when keys are given: nothing of it is encrypted.
        {fixture(g + "u-boot.bin"), {"--zetuserkey", package}, false, "boot-loader", 3, {{"BL2 area", "0 65536 0"}}},
        {fixture(g + "u-boot.signed"), {"--zetuserkey", package}, false, "boot-loader", 3,
         {{"BL2 area", "0 65536 1"}, {"DDR firmware 0", "81920 16384 1"}, {"upgrade signature", "190320 512 0"}}},
        {fixture(g + "u-boot.keyed"), {"--efuse", fixture(g + "user.efuse")}, true, "boot-loader", 3,
         {{"BL2 area", "0 65536 1"}, {"DDR firmware 0", "81920 16384 0"}, {"BL31", "106864 7168 1"}}},
        {fixture(g + "user.efuse"), {}, true, "efuse-pattern", 0, {{"pattern", "512 512 1"}}},
        {path("cusid.efuse"), {}, false, "efuse-pattern-plain", 0, {{"pattern", "0 512 0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const info_view v = info(c.file, c.options, c.device ? device_env : std::vector<std::string>{});
        EXPECT_EQ(v.status, 0) << v.raw;
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.generation, std::to_string(c.generation));
        EXPECT_EQ(v.ok, "1");
        EXPECT_EQ(v.size, std::to_string(zt::file_size(c.file)));
        EXPECT_FALSE(v.checks.empty() && v.skipped.empty() && std::string(c.kind).rfind("key", 0) != 0 &&
                     std::string(c.kind) != "aes-key" && std::string(c.kind) != "efuse-pattern-plain")
            << "no check ran or was named";
        for (const auto& [name, where] : c.parts) EXPECT_EQ(part_of(v, name), where) << name;
    }
}

// A stage file's generation is that of the key record it carries (five key data items, or the
// second generation's two); a digest-only file carries none and cannot tell.
TEST_F(info_test, a_stage_file_tells_its_generation_by_its_key_record)
{
    make_signed_stages();
    // Under one pinned time both BL2 signers write the same bytes: their output tells no generation.
    const std::vector<std::string> pinned = {"SOURCE_DATE_EPOCH=1700000000"};
    run_ok({"--bl2sig3", "--input", path("bl2.bin"), "--zetuserkey", package, "--output", path("bl2.sig3")}, pinned);
    run_ok({"--bl2sig", "--input", path("bl2.bin"), "--zetuserkey", package, "--output", path("bl2.sig2")}, pinned);
    EXPECT_EQ(zt::read_file(path("bl2.sig3")), zt::read_file(path("bl2.sig2")));
    // The key record's item count opens its body, 16 bytes into the key area at image offset 576.
    const size_t items = 2264 + 576 + 16;
    bytes v2 = zt::read_file(path("bl2.signed"));
    ASSERT_EQ(v2[items], 5);
    v2[items] = 2;
    zt::write_file(path("bl2.v2"), v2);
    const struct {
        std::string file;
        std::vector<std::string> options;
        const char* generation;
    } cases[] = {
        {path("bl2.signed"), {}, "3"},
        {path("bl2.sig3"), {}, "3"},
        {path("bl30.signed"), {}, "3"},
        {path("bl40.enc"), {"--zetuserkey", package}, "3"},
        {path("bl2.v2"), {}, "2"},
        {fixture("golden/bl2.pkg"), {}, "0"},
        {fixture("golden/bl30.pkg"), {}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(info(c.file, c.options).generation, c.generation);
    }
}

// Every kind --info knows and every object of a path it could not describe matches the published
// schema (info() holds each output to it), and between them they are every kind the schema lists:
// a kind the program gains, or one the schema names that the program no longer writes, fails here.
TEST_F(info_test, every_kind_and_every_undescribed_path_matches_the_published_schema)
{
    build();  // boot2.bin and p.efuse; the stages below replace its BL2 files, not the image
    make_signed_stages();
    zt::write_file(path("v2.bl3x"), zt::sealed_bl3_image(zt::pattern_bytes(6000, 2), "keys/rsa1024.k1a"));
    zt::write_file(path("empty"), {});
    zt::write_file(path("noise"), zt::pattern_bytes(3000, 80));
    // A DDR firmware file as --bootmk takes it (its SHA-256, then the image) is no layout --info knows.
    bytes ddr = zt::cat(zt::from_hex("4044464d" "01000000" "00000000" "00000000"), bytes(48, 0));
    ddr = zt::cat(ddr, zt::pattern_bytes(3000, 81));
    zt::write_file(path("ddr.fw"), zt::cat(zt::openssl_sha256(ddr, dir()), ddr));
    // A key that lives in a token: the public numbers and the URI its file names.
    const auto numbers = zt::openssl_rsa_numbers(fixture("keys/rsa2048.k2a.pem"), dir());
    bytes token_key;
    ASSERT_EQ(zet_token_key_part(zt::from_hex(numbers.at("N")), zt::from_hex("010001"),
                                 "pkcs11:token=zet;object=user", token_key),
              0);
    zt::write_file(path("token.k2e"), token_key);
    // Paths that are no file to read: a FIFO, a socket, a link to itself.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LT(path("socket").size(), sizeof at.sun_path);
    strcpy(at.sun_path, path("socket").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);

    const std::string g = fixture("golden/");
    const std::vector<std::string> with_package = {"--zetuserkey", package};
    const std::vector<std::string> with_keymax = {"--rootkeymax", fixture("packages/keymax.bin")};
    const std::vector<std::string> with_pattern = {"--efuse", path("p.efuse")};
    const struct {
        std::vector<std::string> args;  // less --json
        const char* kind;
    } cases[] = {
        {{"--info", "--input", fixture("keys/rsa1024.k1a")}, "key-all"},
        {{"--info", "--input", fixture("keys/rsa2048.k2e")}, "key-public"},
        {{"--info", "--input", path("token.k2e")}, "key-public"},
        {{"--info", "--input", fixture("keys/rsa4096.k4d")}, "key-private"},
        {{"--info", "--input", fixture("keys/rsa1024.3num")}, "key-three-number"},
        {{"--info", "--input", fixture("keys/rsa2048.txt")}, "key-text"},
        {{"--info", "--input", fixture("keys/rsa2048.k2a.pem")}, "key-pem"},
        {{"--info", "--input", fixture("keys/openssl/rsa2048.pkcs8.pem")}, "standard-private-key"},
        {{"--info", "--input", fixture("keys/openssl/rsa2048.public.der")}, "standard-public-key"},
        {{"--info", "--input", fixture("keys/rsa2048.aes")}, "aes-key"},
        {{"--info", "--input", fixture("packages/keymax.bin")}, "keymax"},
        {{"--info", "--input", package}, "key-package"},
        {{"--info", "--input", g + "bl2.pkg"}, "bl2"},
        {{"--info", "--input", path("bl2.signed")}, "bl2"},
        {{"--info", "--input", path("bl2.enc"), "--zetuserkey", package}, "bl2-encrypted"},
        {{"--info", "--input", g + "bl30.pkg"}, "bl30"},
        {{"--info", "--input", path("bl30.enc"), "--zetuserkey", package}, "bl30"},
        {{"--info", "--input", path("bl40.enc"), "--zetuserkey", package}, "bl40"},
        {{"--info", "--input", g + "odd.bl3pkg"}, "bl3x"},
        {{"--info", "--input", g + "hdr.bl3sig"}, "bl3x"},
        {{"--info", "--input", g + "odd.lz4.bl3sig", "--zetuserkey", package}, "bl3x"},
        {{"--info", "--input", path("v2.bl3x"), "--rootkeymax", fixture("packages/keymax.bin")}, "bl3x"},
        {{"--info", "--input", g + "hdr.enc"}, "bl3x-encrypted"},
        {{"--info", "--input", g + "big.binsig", "--zetuserkey", package}, "signed-binary"},
        {{"--info", "--input", g + "boot.imgsig"}, "secure-kernel-image"},
        {{"--info", "--input", g + "boot.imgsig", "--zetuserkey", package}, "secure-kernel-image"},
        {{"--info", "--input", path("boot.img")}, "android-boot-image"},
        {{"--info", "--input", g + "upg.bin", "--zetuserkey", package}, "upgrade-signature"},
        {{"--info", "--input", g + "u-boot.bin"}, "boot-loader"},
        {{"--info", "--input", g + "u-boot.signed", "--zetuserkey", package}, "boot-loader"},
        {{"--info", "--input", g + "u-boot.keyed", "--efuse", g + "user.efuse"}, "boot-loader"},
        {{"--info", "--input", path("boot2.bin"), "--zetuserkey", package}, "boot-loader"},
        {{"--info", "--input", path("boot2.bin"), "--efuse", path("p.efuse")}, "boot-loader"},
        {{"--info", "--input", g + "user.efuse"}, "efuse-pattern"},
        {{"--info", "--input", path("p.efuse")}, "efuse-pattern"},
        {{"--info", "--input", path("cusid.efuse")}, "efuse-pattern-plain"},
        {{"--info", "--input", path("empty")}, "empty"},
        {{"--info", "--input", path("noise")}, "unknown"},
        {{"--info", "--input", g + "u-boot.signed"}, "unknown"},  // encrypted: noise without its keys
        {{"--info", "--input", path("ddr.fw"), "--zetuserkey", package}, "unknown"},
        {{"--info", "--input", dir()}, "directory"},
        {{"--info", "--input", "/dev/null"}, "device"},
        {{"--info", "--input", path("fifo")}, "fifo"},
        {{"--info", "--input", path("socket")}, "socket"},
        {{"--info", "--input", path("missing")}, "missing"},
        {{"--info", "--input", path("loop")}, "unreadable"},
        {{"--info"}, "not-read"},
        {{"--info", "--input", path("noise"), "--zetuserkey", fixture("packages/keymax.bin")}, "not-read"},
        {{"--info", "--input", path("noise"), "--zetuserkey", package, "--efuse", path("p.efuse")}, "not-read"},
        {{"--info", "--input", path("noise"), "--bogus", "x"}, "not-read"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] + " " + std::to_string(c.args.size()) : "no --input");
        const info_view v = info_run(c.args, device_env);
        EXPECT_EQ(v.kind, c.kind) << v.raw << v.err;
        seen.insert(v.kind);
    }
    close(sock);
    const zt::run_result kinds = zt::run_shell(python + " " + zt::shell_quote(schema_checker_dir + "/check_info_json.py") +
                                                   " --kinds " + zt::shell_quote(info_schema),
                                               dir());
    ASSERT_EQ(kinds.status, 0) << kinds.err;
    const auto listed = split(kinds.out, '\n');
    EXPECT_EQ(seen, std::set<std::string>(listed.begin(), listed.end() - 1));
}

// A key package's generation is that of the digest its keymax lists the user key by.
TEST_F(info_test, a_key_package_tells_its_generation_by_the_digest_its_keymax_lists)
{
    EXPECT_EQ(info(package).generation, "3");
    // The same key under a keymax whose user matrix holds its second-generation digest.
    key_record_hdr v2;
    zet_place_key_record(&v2);
    bytes scratch(key_data::max_block);
    ASSERT_EQ(zet_build_key_record(zet_key_generation::second, 1, zt::read_file(fixture("keys/rsa2048.k2a")),
                                   scratch.data(), &v2, 0, nullptr),
              0);
    bytes old = zt::read_file(package);
    for (size_t i = 0; i < 4; ++i) memcpy(&old[4680 + 2056 + 16 + 48 * i + 16], v2.body, 32);
    zt::write_file(path("v2.pkg"), old);
    info_view v = info(path("v2.pkg"));
    EXPECT_EQ(v.generation, "2");
    EXPECT_EQ(v.status, 1);
    EXPECT_FALSE(v.checks["user key listed in the keymax's user matrix"]);
    EXPECT_NE(v.fields["note"].find("second-generation digest"), std::string::npos) << v.raw;
}

// ---- facts held against openssl and the bytes

TEST_F(info_test, keys_show_what_openssl_reads_and_never_a_secret)
{
    const bytes keymax = zt::read_file(fixture("packages/keymax.bin"));
    const struct {
        const char* bits;
        const char* base;
        int user_slot;  // where keymax.bin lists the key (0-based), -1 when it does not
    } sets[] = {{"1024", "keys/rsa1024.k1", 1}, {"2048", "keys/rsa2048.k2", 0}, {"4096", "keys/rsa4096.k4", 2}};
    for (const auto& s : sets) {
        SCOPED_TRACE(s.bits);
        const std::string pem = fixture(std::string(s.base) + "a.pem");
        const auto numbers = zt::openssl_rsa_numbers(pem, dir());
        info_view all = info(fixture(std::string(s.base) + "a"), {"--rootkeymax", fixture("packages/keymax.bin")});
        const key_view k = all.keys["key"];
        EXPECT_EQ(k.bits, s.bits);
        EXPECT_EQ(k.exponent, std::to_string(std::stoul(numbers.at("E"), nullptr, 16)));
        EXPECT_EQ(k.fingerprint, zt::to_hex(zt::openssl_sha256(zt::from_hex(numbers.at("D")), dir())));
        // The digest is the one the keymax's user matrix records for this key.
        const size_t record = keymax.size() - 208 + 16 + 48 * size_t(s.user_slot);
        EXPECT_EQ(k.digest, zt::to_hex(zt::slice(keymax, record + 16, 32)));
        EXPECT_EQ(k.position, "user " + std::to_string(s.user_slot + 1));
        for (const std::string secret : {"D", "P", "Q", "DP", "DQ", "QP"})
            EXPECT_EQ(all.raw.find(numbers.at(secret)), std::string::npos) << secret << " printed";

        // The PEM file: same key, and its AES block only as a fingerprint.
        info_view p = info(pem);
        EXPECT_EQ(p.keys["key"].bits, s.bits);
        EXPECT_EQ(p.keys["key"].fingerprint, k.fingerprint);
        EXPECT_EQ(p.keys["key"].digest, k.digest);
        // Every form of the same key has the same digest.
        for (const std::string& form : {"keys/rsa" + std::string(s.bits) + ".txt", "keys/rsa" + std::string(s.bits) + ".3num",
                                       std::string(s.base) + "e"})
            EXPECT_EQ(info(fixture(form)).keys["key"].digest, k.digest) << form;
        const bytes aes = zt::read_file(fixture(std::string("keys/rsa") + s.bits + ".aes"));
        EXPECT_EQ(p.keys["aes"].fingerprint, zt::to_hex(zt::openssl_sha256(aes, dir())));
        EXPECT_EQ(p.raw.find(zt::to_hex(aes)), std::string::npos);
    }

    // A package: its AES key only as a fingerprint, its user key where the keymax lists it.
    const bytes pkg = zt::read_file(package);
    info_view v = info(package);
    const bytes aes = zt::tail(pkg, 6944);
    EXPECT_EQ(v.keys["aes"].fingerprint, zt::to_hex(zt::openssl_sha256(aes, dir())));
    EXPECT_EQ(v.raw.find(zt::to_hex(aes)), std::string::npos);
    EXPECT_EQ(v.keys["user"].position, "user 1");
    EXPECT_EQ(v.keys["user"].bits, "2048");
}

TEST_F(info_test, keymax_digests_root_key_hash_and_signature_match_the_bytes_and_openssl)
{
    const bytes k = zt::read_file(fixture("packages/keymax.bin"));
    info_view v = info(fixture("packages/keymax.bin"));
    ASSERT_EQ(v.kind, "keymax");
    bytes root_digests;
    for (int m = 0; m < 2; ++m)
        for (size_t i = 0; i < 4; ++i) {
            const size_t body = k.size() - (m == 0 ? 416 : 208) + 16 + 48 * i + 16;
            const std::string role = std::string(m == 0 ? "root " : "user ") + std::to_string(i + 1);
            EXPECT_EQ(v.keys[role].digest, zt::to_hex(zt::slice(k, body, 32))) << role;
            if (m == 0) root_digests = zt::cat(root_digests, zt::slice(k, body, 32));
        }
    // The eFuse root-key hash: SHA-256 of the four root digests, as openssl computes it.
    EXPECT_EQ(v.root, zt::to_hex(zt::openssl_sha256(root_digests, dir())));
    EXPECT_EQ(v.keys["signer"].position, "root 1");
    EXPECT_EQ(v.keys["signer"].exponent, "3");
    EXPECT_TRUE(v.checks["signature by its root key"]);

    // openssl verifies the same signature with the signer's public key, made from the key file's N.
    const bytes e3 = zt::read_file(fixture("keymax/rsa2048e3.k2e"));
    bytes n_be(256);
    for (size_t i = 0; i < 256; ++i) n_be[i] = e3[255 - i];
    const std::string der = "3082010802820101" + std::string("00") + zt::to_hex(n_be) + "020103";
    zt::write_file(path("e3.der"), zt::from_hex(der));
    ASSERT_EQ(zt::run_shell("openssl rsa -RSAPublicKey_in -inform DER -in e3.der -pubout -out e3.pub", dir()).status, 0);
    const uint32_t range2 = k[16 + 28] | k[16 + 29] << 8 | k[16 + 30] << 16;
    zt::write_file(path("signed.bin"), zt::cat(zt::slice(k, 16, 64), zt::tail(k, 16 + range2)));
    zt::write_file(path("sig.bin"), zt::slice(k, 80, 256));
    EXPECT_EQ(zt::run_shell("openssl dgst -sha256 -verify e3.pub -signature sig.bin signed.bin", dir()).status, 0);
}

TEST_F(info_test, signed_stage_and_boot_loader_facts_match_openssl_and_the_header_bytes)
{
    make_signed_stages();
    const bytes s = zt::read_file(path("bl2.signed"));
    info_view v = info(path("bl2.signed"));
    ASSERT_EQ(v.kind, "bl2");
    EXPECT_EQ(v.fields["payload_digest"], zt::to_hex(zt::openssl_sha256(zt::tail(s, 4096), dir())));
    EXPECT_EQ(v.keys["image signer"].position, "user 1");
    EXPECT_EQ(v.keys["image signer"].digest, info(package).keys["user"].digest);
    EXPECT_TRUE(v.checks["image signature by a key of the keymax's user matrix"]);
    // openssl agrees: the image at 2264 is signed by the package's user key over its header and
    // second range.
    ASSERT_EQ(zt::run_shell("openssl rsa -in " + fixture("keys/rsa2048.k2a.pem") + " -pubout -out user.pub", dir()).status, 0);
    const size_t image = 2264;
    const uint32_t range2 = s[image + 28] | s[image + 29] << 8 | s[image + 30] << 16;
    zt::write_file(path("signed.bin"), zt::cat(zt::slice(s, image, 64), zt::tail(s, image + range2)));
    zt::write_file(path("sig.bin"), zt::slice(s, image + 64, 256));
    EXPECT_EQ(zt::run_shell("openssl dgst -sha256 -verify user.pub -signature sig.bin signed.bin", dir()).status, 0);

    // The boot loader's stage entries are those its table of contents holds.
    const bytes b = zt::read_file(fixture("golden/u-boot.bin"));
    const info_view l = info(fixture("golden/u-boot.bin"));
    const char* names[4] = {"BL30", "BL31", "BL32", "BL33"};
    for (size_t i = 0; i < 4; ++i) {
        const size_t e = 65536 + 32 + 40 * i;
        uint64_t offset = 0, size = 0;
        for (int j = 7; j >= 0; --j) {
            offset = offset << 8 | b[e + 16 + size_t(j)];
            size = size << 8 | b[e + 24 + size_t(j)];
        }
        EXPECT_EQ(part_of(l, names[i]), std::to_string(65536 + offset) + " " + std::to_string(size) + " 0") << names[i];
    }
    // The encrypted BL3x file's key is shown only as the fingerprint openssl computes.
    const bytes enc = zt::read_file(fixture("golden/hdr.enc"));
    EXPECT_EQ(info(fixture("golden/hdr.enc")).keys["aes"].fingerprint,
              zt::to_hex(zt::openssl_sha256(zt::slice(enc, 64, 32), dir())));
}

// Every signed kind names the key that signed it (where the keymax lists it) and the payload it
// carries, as openssl digests it; 512 bytes of --upgsig behind any layout are its upgrade signature,
// listed and checked with the key that made it.
TEST_F(info_test, signers_payloads_and_trailing_upgrade_signatures_of_every_signed_kind)
{
    make_signed_stages();
    zt::write_file(path("bl33.bin"), zt::pattern_bytes(20000, 31));
    run_ok({"--bl3sig", "--input", path("bl33.bin"), "--zetuserkey", package, "--type", "bl33", "--output", path("bl33.sig")});
    run_ok({"--bl3enc", "--input", path("bl33.bin"), "--output", path("bl33.enc")});
    for (const std::string f : {"bl2.signed", "bl33.sig", "bl33.enc", "boot.img"}) {
        zt::write_file(path(f + ".upg"), zt::read_file(path(f)));
        run_ok({"--upgsig", "--input", path(f + ".upg"), "--zetuserkey", package});
    }
    const std::string g = fixture("golden/");
    const bytes binsig = zt::read_file(g + "big.binsig");
    const size_t p = binsig.size() - 32 - 512 - 512;
    // The control block's digest covers the stored payload with its last sector in front.
    const bytes stored = zt::cat(zt::slice(binsig, 544 + p - 512, 512), zt::slice(binsig, 544, p - 512));
    const bytes pkg = zt::read_file(package);
    const bytes loader_bl2 = zt::openssl_aes_decrypt(zt::slice(zt::read_file(g + "u-boot.signed"), 0, 65536),
                                                     zt::tail(pkg, 6944), bytes(16, 0), dir());
    const struct {
        std::string file;
        std::vector<std::pair<std::string, std::string>> signers;  // role, position
        std::string payload_length, payload_digest;                // empty: not shown
        std::string upgrade;                                       // "offset 512 0" of a trailing one, or empty
    } cases[] = {
        {path("bl2.signed.upg"), {{"image signer", "user 1"}, {"upgrade signer", "user 1"}}, "61440",
         zt::to_hex(zt::openssl_sha256(zt::slice(zt::read_file(path("bl2.signed")), 4096, 61440), dir())), "65536 512 0"},
        {path("bl33.sig.upg"), {{"image signer", "user 1"}, {"upgrade signer", "user 1"}}, "", "",
         std::to_string(zt::file_size(path("bl33.sig"))) + " 512 0"},
        {path("bl33.enc.upg"), {{"upgrade signer", "user 1"}}, "", "", std::to_string(zt::file_size(path("bl33.enc"))) + " 512 0"},
        {path("boot.img.upg"), {{"upgrade signer", "user 1"}}, "", "", std::to_string(zt::file_size(path("boot.img"))) + " 512 0"},
        {g + "big.binsig", {{"image signer", "user 1"}}, std::to_string(p), zt::to_hex(zt::openssl_sha256(stored, dir())),
         std::to_string(binsig.size() - 512) + " 512 0"},
        {g + "boot.imgsig", {{"image signer", "user 1"}}, "", "", "200704 512 0"},
        {g + "upg.bin", {{"upgrade signer", "user 1"}}, "", "", "140000 512 0"},
        {g + "u-boot.signed",
         {{"BL2 signer", "user 1"}, {"BL31 signer", "user 1"}, {"BL32 signer", "user 1"}, {"BL33 signer", "user 1"}}, "", "",
         "190320 512 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const info_view v = info(c.file, {"--zetuserkey", package});
        EXPECT_EQ(v.status, 0) << v.raw << v.err;
        for (const auto& [role, position] : c.signers) {
            ASSERT_TRUE(v.keys.count(role)) << role << "\n" << v.raw;
            EXPECT_EQ(v.keys.at(role).position, position) << role;
            EXPECT_EQ(v.keys.at(role).digest, info(package).keys["user"].digest) << role;
        }
        if (!c.payload_length.empty()) {
            EXPECT_EQ(v.fields.at("payload_length"), c.payload_length);
        }
        if (!c.payload_digest.empty()) {
            EXPECT_EQ(v.fields.at("payload_digest"), c.payload_digest);
        }
        EXPECT_EQ(part_of(v, "upgrade signature"), c.upgrade);
        EXPECT_TRUE(v.checks.count("upgrade signature") && v.checks.at("upgrade signature")) << v.raw;
    }
    // A signed boot loader shows its BL2 payload as openssl decrypts the BL2 area.
    const info_view l = info(g + "u-boot.signed", {"--zetuserkey", package});
    EXPECT_EQ(l.fields.at("bl2_payload_length"), "61440");
    EXPECT_EQ(l.fields.at("bl2_payload_digest"), zt::to_hex(zt::openssl_sha256(zt::slice(loader_bl2, 4096, 61440), dir())));

    // Its stages, decrypted and checked in memory, hold the payloads of the stage images it was
    // made from.
    for (const std::string stage : {"bl31", "bl32", "bl33"}) {
        SCOPED_TRACE(stage);
        const bytes img = zt::read_file(g + stage + ".img");
        const size_t q = std::stoul(l.fields.at(stage + "_payload_length"));
        EXPECT_EQ(l.fields.at(stage + "_payload_digest"), zt::to_hex(zt::openssl_sha256(zt::slice(img, img.size() - q, q), dir())));
    }

    // A changed byte in the trailing upgrade signature fails it; the layout in front still passes.
    for (const std::string f : {"bl2.signed.upg", "bl33.sig.upg", "bl33.enc.upg"}) {
        SCOPED_TRACE(f);
        bytes d = zt::read_file(path(f));
        d[d.size() - 10] ^= 0x20;
        zt::write_file(path("changed"), d);
        const info_view v = info(path("changed"), {"--zetuserkey", package});
        EXPECT_EQ(v.status, 1);
        ASSERT_TRUE(v.checks.count("upgrade signature")) << v.raw;
        EXPECT_FALSE(v.checks.at("upgrade signature"));
        EXPECT_EQ(v.keys.count("upgrade signer"), 0u);
    }
    // A boot loader's upgrade signature is the BL2 key's: the eFuse pattern's keys check it too.
    const info_view k = info(g + "u-boot.keyed", {"--efuse", g + "user.efuse"}, device_env);
    EXPECT_TRUE(k.checks.count("upgrade signature") && k.checks.at("upgrade signature")) << k.raw;
    ASSERT_TRUE(k.keys.count("upgrade signer")) << k.raw;
    EXPECT_EQ(k.keys.at("upgrade signer").position, "user 1");

    // Without the package the trailing block is listed and its check named as not run.
    const info_view u = info(path("bl2.signed.upg"));
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(part_of(u, "upgrade signature"), "65536 512 0");
    EXPECT_NE(std::find(u.skipped.begin(), u.skipped.end(), "upgrade signature"), u.skipped.end());
}

// A second-generation BL3x image (no command writes one on its own any more; boot loaders of that
// generation carry them): its control block opens with the key its record carries.
TEST_F(info_test, a_second_generation_bl3x_image_opens_with_the_key_it_carries)
{
    bytes enc;
    bool already = true;
    ASSERT_EQ(zet_bl3_encrypt(zt::pattern_bytes(6000, 2), {}, zt::fill(), enc, &already), 0);
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, fixture("keys/rsa1024.k1a"), 1), 0);
    const zet_signer signer = key.signer();
    bytes sealed;
    ASSERT_EQ(zet_bl3_seal(enc, {&signer, key.bytes()}, zt::fill(), sealed), 0);
    zt::write_file(path("v2.img"), sealed);
    info_view v = info(path("v2.img"), {"--rootkeymax", fixture("packages/keymax.bin")});
    EXPECT_EQ(v.status, 0) << v.raw;
    EXPECT_EQ(v.kind, "bl3x");
    EXPECT_EQ(v.generation, "2");
    EXPECT_EQ(part_of(v, "control block"), "1168 512 1");
    EXPECT_EQ(v.keys["image signer"].position, "user 2");
    EXPECT_TRUE(v.checks["control block seal and payload digest"]);

    for (size_t at : {size_t(1168 + 100), size_t(1168 + 512 + 3000)}) {
        bytes d = sealed;
        d[at] ^= 1;
        zt::write_file(path("v2.changed"), d);
        // Without an AES key a control block that does not open could be an encrypted signature
        // block; the package's key tells.
        info_view c = info(path("v2.changed"), {"--zetuserkey", package});
        EXPECT_EQ(c.status, 1) << at;
        EXPECT_EQ(c.ok, "0") << at;
    }
}

// The second-generation signed boot loader of build(), looked at closely.
class info_second_generation : public info_test {};

TEST_F(info_second_generation, entries_are_listed_by_uuid_and_each_is_checked_as_the_boot_chain_checks_it)
{
    build();
    const std::string e1 = std::to_string(second - first), e2 = std::to_string(image.size() - second);
    for (const auto& options : {std::vector<std::string>{"--zetuserkey", package},
                                std::vector<std::string>{"--efuse", path("p.efuse")}}) {
        SCOPED_TRACE(options[0]);
        const info_view v = info(path("boot2.bin"), options, device_env);
        EXPECT_EQ(v.status, 0) << v.raw << v.err;
        EXPECT_EQ(v.kind, "boot-loader");
        EXPECT_EQ(v.generation, "2");
        EXPECT_EQ(part_of(v, "FIP area"), "65536 " + std::to_string(fip_size) + " 1");
        EXPECT_EQ(part_of(v, "BL31"), std::to_string(first) + " " + e1 + " 1");
        EXPECT_EQ(part_of(v, "BL33"), std::to_string(second) + " " + e2 + " 1");
        for (const char* check : {"FIP area seal and digest by the BL2 key", "BL31 entry", "BL33 entry",
                                  "file ends where its header and tables say", "boot chain (as --sigchk checks it)"})
            EXPECT_TRUE(v.checks.count(check) && v.checks.at(check)) << check << "\n" << v.raw;
        // Opened, each entry is its control block and the payload behind it.
        EXPECT_EQ(part_of(v, "BL31 control block"), std::to_string(first) + " 512 1");
        EXPECT_EQ(part_of(v, "BL31 payload"), std::to_string(first + 512) + " " + std::to_string(second - first - 512) + " 1");
        EXPECT_EQ(v.fields.at("bl33_payload_length"), std::to_string(image.size() - second - 512));
        // Each entry's key is the key block its table digest names, where BL2's keymax lists it.
        for (const auto& [role, key, position] : {std::tuple{"BL31 signer", "keys/rsa1024.k1a", "user 2"},
                                                  std::tuple{"BL33 signer", "keys/rsa4096.k4a", "user 3"}}) {
            ASSERT_TRUE(v.keys.count(role)) << role << "\n" << v.raw;
            EXPECT_EQ(v.keys.at(role).position, position);
            EXPECT_EQ(v.keys.at(role).digest, info(fixture(key)).keys["key"].digest);
        }
    }
    // --sigchk agrees that the image is good.
    EXPECT_EQ(zt::run_program({"--sigchk", "--efuse", path("p.efuse"), "--uboot", path("boot2.bin")}, dir(), device_env).status, 0);

    // A changed byte fails the part it lies in and leaves the others passing.
    const struct {
        size_t at;
        const char* fails;
        const char* passes;
    } cases[] = {
        {first + 100, "BL31 entry", "BL33 entry"},
        {first + 1000, "BL31 entry", "BL33 entry"},
        {second + 600, "BL33 entry", "BL31 entry"},
        {65536 + 100, "FIP area seal and digest by the BL2 key", "BL2 signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        bytes d = image;
        d[c.at] ^= 0x20;
        zt::write_file(path("changed"), d);
        const info_view v = info(path("changed"), {"--zetuserkey", package});
        EXPECT_EQ(v.status, 1);
        ASSERT_TRUE(v.checks.count(c.fails)) << v.raw;
        EXPECT_FALSE(v.checks.at(c.fails));
        ASSERT_TRUE(v.checks.count(c.passes)) << v.raw;
        EXPECT_TRUE(v.checks.at(c.passes));
        EXPECT_FALSE(v.checks.at("boot chain (as --sigchk checks it)"));
    }
}

TEST_F(info_second_generation, an_entry_past_the_end_fails_its_check_without_reading_there)
{
    build(uint64_t(1) << 63);
    info_view v = info(path("boot2.bin"), {"--zetuserkey", package});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.generation, "2");
    EXPECT_TRUE(v.checks["BL31 entry"]);
    ASSERT_TRUE(v.checks.count("BL33 entry")) << v.raw;
    EXPECT_FALSE(v.checks["BL33 entry"]);
}

// ---- a changed byte fails the check of its part

TEST_F(info_test, a_changed_byte_in_a_signed_or_encrypted_part_fails_its_check)
{
    make_signed_stages();
    const std::string g = fixture("golden/");
    const std::string efuse = g + "user.efuse";
    const struct {
        std::string file;
        std::vector<std::string> options;
        bool device;
        long long offset;  // from the end when negative
        const char* check;
    } cases[] = {
        {fixture("packages/keymax.bin"), {}, false, 100, "signature by its root key"},
        {fixture("packages/keymax.bin"), {}, false, -100, "signature by its root key"},
        {package, {}, false, 4680 + 100, "keymax signature by its root key"},
        {g + "bl2.pkg", {}, false, 5000, "image digest"},
        {path("bl2.signed"), {}, false, 7000, "image signature by a key of the keymax's user matrix"},
        {path("bl2.signed"), {}, false, 2264 + 100, "image signature by a key of the keymax's user matrix"},
        {path("bl2.enc"), {"--zetuserkey", package}, false, 7000, "image signature by a key of the keymax's user matrix"},
        {path("bl30.enc"), {"--zetuserkey", package}, false, 5000, "image signature by a key of the keymax's user matrix"},
        {g + "odd.bl3pkg", {}, false, 1168 + 100, "signature block digest"},
        {g + "odd.bl3pkg", {}, false, 5000, "payload digest"},
        {g + "hdr.bl3sig", {"--zetuserkey", package}, false, 1424 + 200, "signature and payload digest"},
        {g + "hdr.bl3sig", {"--zetuserkey", package}, false, 9000, "signature and payload digest"},
        {g + "hdr.enc", {}, false, 3000, "payload digest"},
        {g + "big.binsig", {"--zetuserkey", package}, false, 5000, "control block"},
        {g + "big.binsig", {"--zetuserkey", package}, false, -10, "upgrade signature"},
        {g + "boot.imgsig", {"--zetuserkey", package}, false, 100, "header page"},
        {g + "boot.imgsig", {"--zetuserkey", package}, false, 9000, "kernel"},
        {g + "upg.bin", {"--zetuserkey", package}, false, 100, "upgrade signature"},
        {g + "u-boot.bin", {}, false, 5000, "BL2 digest"},
        {g + "u-boot.bin", {}, false, 65536 + 5000, "package header digest"},
        {g + "u-boot.bin", {}, false, 81920 + 100, "DDR firmware 0 digest"},
        {g + "u-boot.bin", {}, false, 98304 + 5000, "BL30 entry digest"},
        {g + "u-boot.bin", {}, false, 106864 + 200, "BL31 entry digest"},
        {g + "u-boot.bin", {}, false, 119152 + 60000, "BL33 entry digest"},
        {g + "u-boot.signed", {"--zetuserkey", package}, false, 81920 + 100, "DDR firmware 0 digest"},
        {g + "u-boot.signed", {"--zetuserkey", package}, false, 65536 + 3000, "package header signature by the BL2 key"},
        {g + "u-boot.signed", {"--zetuserkey", package}, false, 107376 + 3000, "BL31 entry"},
        {g + "u-boot.signed", {"--zetuserkey", package}, false, 150000, "BL33 entry"},
        {g + "u-boot.signed", {"--zetuserkey", package}, false, 150000, "boot chain (as --sigchk checks it)"},
        {g + "u-boot.signed", {"--zetuserkey", package}, false, -10, "upgrade signature"},
        {g + "u-boot.keyed", {"--efuse", efuse}, true, 100000, "boot chain (as --sigchk checks it)"},
        {g + "u-boot.keyed", {"--efuse", efuse}, true, -10, "upgrade signature"},
        {efuse, {}, true, 700, "pattern digest"},
        {efuse, {}, true, 100, "control block opens with the device-data key and the pattern decrypts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " @" + std::to_string(c.offset));
        bytes d = zt::read_file(c.file);
        d[c.offset < 0 ? size_t((long long)d.size() + c.offset) : size_t(c.offset)] ^= 0x20;
        zt::write_file(path("changed"), d);
        const info_view v = info(path("changed"), c.options, c.device ? device_env : std::vector<std::string>{});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.ok, "0");
        ASSERT_TRUE(v.checks.count(c.check)) << v.raw;
        EXPECT_FALSE(v.checks.at(c.check));
        // Standard output holds the JSON alone; the fail line goes to standard error.
        EXPECT_NE(v.err.find(zt::fail_line("info", 9005)), std::string::npos) << v.err;
    }
}

// ---- empty, cut, foreign files and wrong options

TEST_F(info_test, empty_cut_and_foreign_files_are_reported_as_such)
{
    const bytes bl2 = zt::read_file(fixture("golden/bl2.pkg"));
    const bytes loader = zt::read_file(fixture("golden/u-boot.bin"));
    const bytes bl3 = zt::read_file(fixture("golden/odd.bl3pkg"));
    const bytes kernel = zt::read_file(fixture("golden/boot.imgsig"));
    const struct {
        const char* name;
        bytes data;
        const char* kind;
        int code;
    } cases[] = {
        {"empty", {}, "empty", 9002},
        {"noise", zt::pattern_bytes(3000, 7), "unknown", 9003},
        {"big-noise", zt::pattern_bytes(100000, 8), "unknown", 9003},
        {"cut-bl2", zt::slice(bl2, 0, 3000), "bl2", 9004},
        {"cut-loader", zt::slice(loader, 0, 150000), "boot-loader", 9004},
        {"cut-bl3x", zt::slice(bl3, 0, 40000), "bl3x", 9004},
        {"cut-key-record", zt::slice(bl3, 0, 600), "bl3x", 9004},
        {"cut-kernel", zt::slice(kernel, 0, 100000), "secure-kernel-image", 9004},
        {"header-only-android", zt::slice(kernel, 0, 20), "android-boot-image", 9004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(path(c.name), c.data);
        const info_view v = info(path(c.name));
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.problem, std::to_string(c.code));
        EXPECT_EQ(v.ok, "0");
        EXPECT_NE(v.err.find(zt::fail_line("info", c.code)), std::string::npos) << v.err;
        // The text form says the same.
        const zt::run_result t = zt::run_program({"--info", "--input", path(c.name)}, dir());
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.out.find("kind: " + std::string(c.kind) + "\n"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("result: FAILED\n"), std::string::npos);
        EXPECT_TRUE(zt::has_reason_line(t.err, "info", {path(c.name)})) << t.err;
    }
}

// Any file name gives valid JSON: UTF-8 as it is, control characters escaped, and the bytes of a
// name that is no UTF-8 each as the code point of its value.
TEST_F(info_test, the_json_is_valid_for_any_file_name)
{
    zt::write_text(path("name.py"), "import json, sys\n"
                                    "d = json.loads(open(sys.argv[1], 'rb').read().split(b'\\n')[0])\n"
                                    "print(d['file'].encode(sys.argv[2]).hex())\n");
    const struct {
        std::string name;
        const char* encoding;
    } cases[] = {
        {"quote\"back\\slash", "utf-8"}, {"tab\tline\nend\x7f", "utf-8"}, {"\xc3\xbcnic\xc3\xb6" "de \xe2\x82\xac", "utf-8"},
        {"raw \xff\xfe", "latin-1"}, {"cut \xe2\x82", "latin-1"}, {"surrogate \xed\xa0\x80", "latin-1"},
    };
    const bytes aes = zt::read_file(fixture("keys/rsa1024.aes"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(path(c.name), aes);
        const zt::run_result r = zt::run_program({"--info", "--json", "--input", c.name}, dir());
        EXPECT_EQ(r.status, 0) << r.err;
        zt::write_text(path("name.json"), r.out);
        const zt::run_result p = zt::run_shell(std::string("python3 name.py name.json ") + c.encoding, dir());
        ASSERT_EQ(p.status, 0) << r.out << p.err;
        EXPECT_EQ(p.out, zt::to_hex(bytes(c.name.begin(), c.name.end())) + "\n");
    }
}

TEST_F(info_test, options_are_checked_and_nothing_is_ever_written)
{
    copy("golden/u-boot.signed", "u.signed");
    copy("packages/rsa2048.pkg", "p.pkg");
    copy("packages/keymax.bin", "k.bin");
    const auto before = zt::snapshot_dir(dir());
    const struct {
        std::vector<std::string> args;
        int status;
        const char* reason;
    } cases[] = {
        {{"--info"}, 1, "missing required option: --input"},
        {{"--info", "--input", "missing"}, 1, "missing"},
        {{"--info", "--input", "u.signed", "--zetuserkey", "p.pkg", "--rootkeymax", "k.bin"}, 1, "at most one of"},
        {{"--info", "--input", "u.signed", "--zetuserkey", "k.bin"}, 1, "expected 6976 bytes, found 2264"},
        {{"--info", "--input", "u.signed", "--rootkeymax", "p.pkg"}, 1, "expected 2264, found 6976"},
        {{"--info", "--input", "u.signed", "--json", "--bogus", "x"}, 2, "--bogus"},
        {{"--info", "--input", "u.signed", "--zetuserkey", "p.pkg", "--json"}, 0, ""},
        {{"--info", "--json", "--input", "u.signed", "--rootkeymax", "k.bin"}, 1, "none of the layouts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const zt::run_result r = zt::run_program(c.args, dir());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status) {
            EXPECT_TRUE(zt::has_reason_line(r.err, "info", {c.reason})) << r.err;
        }
    }
    EXPECT_EQ(zt::snapshot_dir(dir()), before);
}

// ---- only what was found

// The public-key operation opens any 512 bytes to some block, so a file is an upgrade signature
// only when the block it opens to binds the bytes in front of it, or the package's root-key hash
// and AES key: the tail of any other file below the modulus is unknown, even with the package given.
TEST_F(info_test, a_tail_that_opens_but_binds_nothing_of_the_package_is_unknown)
{
    ASSERT_EQ(zt::run_shell("openssl rsa -in " + zt::shell_quote(fixture("keys/rsa4096.k4a.pem")) +
                                " -pubout -out pub.pem 2>/dev/null",
                            dir())
                  .status,
              0);
    const bytes upg = zt::read_file(fixture("golden/upg.bin"));
    zt::write_file(path("noise"), zt::pattern_bytes(3000, 70));
    zt::write_file(path("big-noise"), zt::pattern_bytes(3 << 20, 71));
    // The package's block behind other content binds its keys, not this content: it fails its check.
    zt::write_file(path("moved"), zt::cat(zt::pattern_bytes(4096, 72), zt::tail(upg, upg.size() - 512)));
    const struct {
        std::string file;
        const char* kind;
        int problem;
    } cases[] = {
        {path("noise"), "unknown", 9003},
        {path("big-noise"), "unknown", 9003},
        {path("moved"), "upgrade-signature", 0},
    };
    // A public-key file is described as the key it holds, never as an upgrade signature.
    const info_view pub = info(path("pub.pem"), {"--zetuserkey", package});
    EXPECT_EQ(pub.kind, "standard-public-key") << pub.raw;
    EXPECT_EQ(pub.checks.count("upgrade signature"), 0u) << pub.raw;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const info_view v = info(c.file, {"--zetuserkey", package});
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.kind, c.kind) << v.raw;
        EXPECT_EQ(v.problem, std::to_string(c.problem));
        if (c.problem) {
            EXPECT_EQ(v.checks.count("upgrade signature"), 0u) << v.raw;
            EXPECT_TRUE(zt::has_reason_line(v.err, "info", {"none of the layouts", "last 512 bytes", c.file})) << v.err;
        } else {
            ASSERT_TRUE(v.checks.count("upgrade signature")) << v.raw;
            EXPECT_FALSE(v.checks.at("upgrade signature"));
        }
    }
}

// Real firmware from a Debian package (u-boot-qemu, which scripts/install-deps.sh installs).
TEST_F(info_test, a_real_u_boot_binary_is_unknown_with_or_without_the_package)
{
    const std::string uboot = "/usr/lib/u-boot/qemu_arm64/u-boot.bin";
    if (!zt::exists(uboot)) GTEST_SKIP() << uboot << " is absent: install u-boot-qemu (scripts/install-deps.sh)";
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--zetuserkey", package}}) {
        SCOPED_TRACE(options.size());
        const info_view v = info(uboot, options);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.kind, "unknown") << v.raw;
        EXPECT_EQ(v.problem, "9003");
        EXPECT_TRUE(v.checks.empty()) << v.raw;
    }
}

// With --json standard output holds one JSON object whatever happens: also for a path that is no
// file, a file that cannot be read, a key option that cannot be used or a command line that is wrong.
TEST_F(info_test, json_gives_one_object_for_every_input_that_cannot_be_described)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    zt::write_file(path("locked"), zt::pattern_bytes(100, 73));
    chmod(path("locked").c_str(), 0);
    const bool root = geteuid() == 0;  // root reads any mode
    const struct {
        std::vector<std::string> args;
        const char* kind;
        int code;
        int status;
        const char* reason;
    } cases[] = {
        {{"--info", "--input", dir()}, "directory", 9001, 1, "directory"},
        {{"--info", "--input", "/dev/null"}, "device", 9001, 1, "not a regular file"},
        {{"--info", "--input", path("fifo")}, "fifo", 9001, 1, "not a regular file"},
        {{"--info", "--input", path("missing")}, "missing", 9001, 1, "No such file or directory"},
        {{"--info", "--input", path("locked")}, "unreadable", 9001, 1, "Permission denied"},
        {{"--info"}, "not-read", 9001, 1, "missing required option: --input"},
        {{"--info", "--input", path("fifo"), "--zetuserkey", fixture("packages/keymax.bin")}, "not-read", 9006, 1,
         "expected 6976 bytes"},
        {{"--info", "--input", path("fifo"), "--bogus", "x"}, "not-read", 2005, 2, "--bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        if (root && c.kind == std::string("unreadable")) continue;
        const info_view v = info_run(c.args);
        EXPECT_EQ(v.status, c.status) << v.raw << v.err;
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.ok, "0");
        EXPECT_EQ(v.problem, std::to_string(c.code));
        EXPECT_NE(v.raw.find(c.reason), std::string::npos) << v.raw;
        // The fail and reason lines go to standard error, as for a file that was described.
        EXPECT_NE(v.err.find(zt::fail_line("info", c.code)), std::string::npos) << v.err;
        EXPECT_TRUE(zt::has_reason_line(v.err, "info", {c.reason})) << v.err;
    }
}

// A sealed eFuse pattern takes the device-data key of the setting. With --json what loading it would
// say on standard output is in the object (the check not made, the failed check, the problem), and
// standard output holds that object alone; the text form keeps the line in front of its report.
TEST_F(info_test, json_holds_why_the_device_data_key_does_not_open_a_sealed_pattern)
{
    const std::string g = fixture("golden/");
    const std::string efuse = g + "user.efuse";
    const std::vector<std::string> of_pattern = {"--info", "--input", efuse};
    const std::vector<std::string> of_loader = {"--info", "--input", g + "u-boot.keyed", "--efuse", efuse};
    const struct {
        std::string key;  // the setting; empty: not set
        std::vector<std::string> args;
        int status;
        const char* in_object;  // what the object says of the key
        const char* line;       // what the text form says in front of its report, or null
    } cases[] = {
        {"", of_pattern, 0, "set ZET_DEVICE_KEY", nullptr},
        {fixture("keys/rsa1024.k1a"), of_pattern, 1, "device-data key: the key is not RSA-2048 [5003]",
         "zet log : device-data key is not a 2048-bit RSA key (ZET_DEVICE_KEY)\n"},
        {fixture("keys/rsa2048.k2e"), of_pattern, 1, "device-data key: the key fails its size and round-trip checks [5005]",
         "zet log : device-data key fails its self-check (ZET_DEVICE_KEY)\n"},
        {path("no-such-key"), of_pattern, 1, "device-data key: the key file does not load [5002]",
         "zet log : device-data key cannot be loaded (ZET_DEVICE_KEY)\n"},
        {fixture("keys/rsa1024.k1a"), of_loader, 1, "device-data key: the key is not RSA-2048: ZET_DEVICE_KEY",
         "zet log : device-data key is not a 2048-bit RSA key (ZET_DEVICE_KEY)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.args.back());
        const std::vector<std::string> env = {"ZET_DEVICE_KEY=" + c.key};
        // info_run() holds standard output to one JSON object on one line and nothing behind it.
        const info_view v = info_run(c.args, env);
        EXPECT_EQ(v.status, c.status) << v.raw << v.err;
        EXPECT_EQ(v.raw.rfind("{", 0), 0u) << v.raw;
        EXPECT_EQ(v.raw.find("zet log"), std::string::npos) << v.raw;
        EXPECT_NE(v.raw.find(c.in_object), std::string::npos) << v.raw;
        if (c.key.empty()) {
            ASSERT_TRUE(v.needs.count("pattern")) << v.raw;
            EXPECT_EQ(v.needs.at("pattern"), "set ZET_DEVICE_KEY");
        } else if (c.args == of_pattern) {
            ASSERT_TRUE(v.checks.count("device-data key loads")) << v.raw;
            EXPECT_FALSE(v.checks.at("device-data key loads"));
        } else {
            EXPECT_EQ(v.problem, "5003") << v.raw;
        }
        if (!c.line) continue;
        const zt::run_result text = zt::run_program(c.args, dir(), env);
        EXPECT_EQ(text.status, c.status);
        EXPECT_EQ(text.out.rfind(c.line, 0), 0u) << text.out;
    }
}

// A value the option parser refuses is said in a "zet log" line in the text form; with --json
// standard output holds the one object alone, its problem naming the option.
TEST_F(info_test, json_holds_alone_a_refused_option_value)
{
    const std::string long_path(5000, 'x');
    const info_view v = info_run({"--info", "--input", long_path}, {});
    EXPECT_EQ(v.raw.rfind("{", 0), 0u) << v.raw;
    EXPECT_EQ(v.raw.find("zet log"), std::string::npos) << v.raw;
    EXPECT_EQ(v.problem, "2001") << v.raw;
    const zt::run_result text = zt::run_program({"--info", "--input", long_path}, dir());
    EXPECT_EQ(text.out.rfind("zet log : value of --input is longer than", 0), 0u) << text.out;
}

// The result line says how many checks were not made and what would make them; a check the file
// gives nothing to make (an Android boot image's signatures) is listed but not counted.
TEST_F(info_test, the_result_counts_the_checks_not_made_and_names_what_makes_them)
{
    zt::write_file(path("k"), zt::pattern_bytes(5000, 74));
    ASSERT_EQ(zt::run_shell("mkbootimg --kernel k -o boot.img", dir()).status, 0);
    zt::write_file(path("boot.upg"), zt::read_file(path("boot.img")));
    run_ok({"--upgsig", "--input", path("boot.upg"), "--zetuserkey", package});
    const std::string g = fixture("golden/");
    const struct {
        std::string file;
        std::vector<std::string> options;
        const char* result;                                      // the last line of the text form
        std::vector<std::pair<std::string, std::string>> needs;  // each check not made, what makes it
    } cases[] = {
        {g + "boot.imgsig", {}, "result: ok, 1 check not made (give --zetuserkey)",
         {{"header page signature, pieces and upgrade signature", "give --zetuserkey"}}},
        {g + "boot.imgsig", {"--zetuserkey", package}, "result: ok", {}},
        {g + "boot.imgsig", {"--rootkeymax", fixture("packages/keymax.bin")},
         "result: ok, 1 check not made (give --zetuserkey)",
         {{"header page signature, pieces and upgrade signature", "give --zetuserkey"}}},
        {g + "hdr.bl3sig", {}, "result: ok, 1 check not made (give --zetuserkey)",
         {{"signature and payload digest", "give --zetuserkey"}}},
        {g + "user.efuse", {}, "result: ok, 1 check not made (set ZET_DEVICE_KEY)", {{"pattern", "set ZET_DEVICE_KEY"}}},
        {path("boot.img"), {}, "result: ok", {{"signatures", ""}}},
        {path("boot.upg"), {}, "result: ok, 1 check not made (give --zetuserkey)",
         {{"signatures", ""}, {"upgrade signature", "give --zetuserkey"}}},
        {path("boot.upg"), {"--zetuserkey", package}, "result: ok", {{"signatures", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.options.size()));
        std::vector<std::string> args = {"--info", "--input", c.file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const zt::run_result t = zt::run_program(args, dir());
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        const size_t last = t.out.rfind("result: ");
        ASSERT_NE(last, std::string::npos) << t.out;
        EXPECT_EQ(t.out.substr(last), std::string(c.result) + "\n");
        const info_view v = info(c.file, c.options);
        EXPECT_EQ(v.needs, (std::map<std::string, std::string>(c.needs.begin(), c.needs.end()))) << v.raw;
    }
}

// Android boot images of every header version mkbootimg writes (and version 4, which adds a boot
// signature to version 3): the version, the pieces of its layout, and a version there is none of.
TEST_F(info_test, android_boot_images_of_every_header_version_are_described)
{
    zt::write_file(path("k"), zt::pattern_bytes(10000, 75));
    zt::write_file(path("r"), zt::pattern_bytes(3000, 76));
    zt::write_file(path("d"), zt::pattern_bytes(2000, 77));
    auto mkbootimg = [&](const std::string& name, const std::string& options) {
        const zt::run_result r = zt::run_shell("mkbootimg --kernel k --ramdisk r " + options + " -o " + name, dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path(name));
    };
    mkbootimg("v0", "");
    mkbootimg("v0p4k", "--pagesize 4096");
    bytes v1 = mkbootimg("v1", "--header_version 1");
    mkbootimg("v2", "--header_version 2 --dtb d");
    bytes v4 = mkbootimg("v3", "--header_version 3");
    zt::write_file(path("v2.upg"), zt::read_file(path("v2")));
    run_ok({"--upgsig", "--input", path("v2.upg"), "--zetuserkey", package});
    // This mkbootimg cannot add a recovery DTBO, nor write version 4: both are added here by hand.
    put_le32(&v1[1632], 1500);
    v1 = zt::cat(v1, zt::pattern_bytes(2048, 78));
    zt::write_file(path("v1dtbo"), v1);
    put_le32(&v4[40], 4);
    put_le32(&v4[1580], 600);
    v4 = zt::cat(v4, zt::pattern_bytes(4096, 79));
    zt::write_file(path("v4"), v4);
    bytes v9 = zt::read_file(path("v0"));
    put_le32(&v9[40], 9);
    zt::write_file(path("v9"), v9);

    using parts = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* file;
        const char* version;
        const char* page;
        parts expected;  // name, "offset size encrypted"; every part of the file
        int problem;
    } cases[] = {
        {"v0", "0", "2048", {{"header", "0 2048 0"}, {"kernel", "2048 10000 0"}, {"ramdisk", "12288 3000 0"}}, 0},
        {"v0p4k", "0", "4096", {{"header", "0 4096 0"}, {"kernel", "4096 10000 0"}, {"ramdisk", "16384 3000 0"}}, 0},
        {"v1", "1", "2048", {{"header", "0 2048 0"}, {"kernel", "2048 10000 0"}, {"ramdisk", "12288 3000 0"}}, 0},
        {"v1dtbo", "1", "2048",
         {{"header", "0 2048 0"}, {"kernel", "2048 10000 0"}, {"ramdisk", "12288 3000 0"}, {"recovery DTBO", "16384 1500 0"}},
         0},
        {"v2", "2", "2048",
         {{"header", "0 2048 0"}, {"kernel", "2048 10000 0"}, {"ramdisk", "12288 3000 0"}, {"DTB", "16384 2000 0"}}, 0},
        {"v2.upg", "2", "2048",
         {{"header", "0 2048 0"},
          {"kernel", "2048 10000 0"},
          {"ramdisk", "12288 3000 0"},
          {"DTB", "16384 2000 0"},
          {"upgrade signature", "18432 512 0"}},
         0},
        {"v3", "3", "4096", {{"header", "0 4096 0"}, {"kernel", "4096 10000 0"}, {"ramdisk", "16384 3000 0"}}, 0},
        {"v4", "4", "4096",
         {{"header", "0 4096 0"}, {"kernel", "4096 10000 0"}, {"ramdisk", "16384 3000 0"}, {"boot signature", "20480 600 0"}},
         0},
        {"v9", "9", "", {}, 9003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        info_view v = info(path(c.file), {"--zetuserkey", package});
        EXPECT_EQ(v.status, c.problem ? 1 : 0) << v.raw << v.err;
        EXPECT_EQ(v.kind, "android-boot-image");
        EXPECT_EQ(v.problem, std::to_string(c.problem));
        EXPECT_EQ(v.fields["header_version"], c.version) << v.raw;
        EXPECT_EQ(v.fields["page_size"], c.page);
        EXPECT_EQ(v.parts, (std::map<std::string, std::string>(c.expected.begin(), c.expected.end())));
        if (std::string(c.file) == "v2.upg") {
            EXPECT_TRUE(v.checks.count("upgrade signature") && v.checks.at("upgrade signature")) << v.raw;
        }
    }
    // A version-4 image cut inside its boot signature is cut, not something else.
    zt::write_file(path("v4cut"), zt::slice(v4, 0, 20480 + 100));
    const info_view cut = info(path("v4cut"));
    EXPECT_EQ(cut.problem, "9004") << cut.raw;
}

}  // namespace
