// SPDX-License-Identifier: Apache-2.0
// The bash completion as a user meets it: sourced into a plain bash, asked what a Tab offers.
// That every word and option is offered at all is the documentation check's business; here: the
// fixed values, file names, abbreviations and the places where nothing may be offered.
#include "support/test_support.h"

namespace {

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string completion_file() { return parent_of(parent_of(parent_of(zt::fixture("x")))) + "/completion/zet_encrypt_tqv"; }

class completion : public zt::scratch_test {};

TEST_F(completion, offers_values_file_names_and_words_where_each_belongs)
{
    for (const char* f : {"bl2.bin", "bl30.bin", "user.pkg"}) zt::write_text(path(f), "x");
    const struct {
        std::string line;      // the words typed so far, the last one being completed
        std::string expected;  // what COMPREPLY holds, sorted, one space between
    } cases[] = {
        {"--bl3", "--bl30enc --bl30sig --bl3enc --bl3sig --bl3sig3"},
        {"--bl3s", "--bl3sig --bl3sig3"},
        {"--ver", "--version"},
        {"--rsagen --keylen ''", "1024 2048 4096"},
        {"--rsagen --exp ''", "10001 1374B 3"},
        {"--rsagen --exp 1", "10001 1374B"},
        {"--bl2sig --level ''", "v3"},
        {"--sigchk --level ''", "V3 v3"},
        {"--bl3sig --type bl3", "bl30 bl301 bl31 bl32 bl33"},
        {"--bl3sig --ty ''", "bl30 bl301 bl31 bl32 bl33"},  // an abbreviated option
        {"--info --json --z", "--zetuserkey"},             // --json takes no value
        {"--rsagen --keylen =", "1024 2048 4096"},          // "--keylen=" as bash splits it
        {"--rsagen --keylen = 2", "2048"},
        {"--bl2sig --input = bl2", "bl2.bin"},
        {"--bl3enc --compress ''", "lz4"},
        {"--mkpsd --option j", "jtag jtagusb"},
        {"--efsproc --option ''", "debug decrypt"},
        {"--upgsig --option ''", "chk"},
        {"--efsgen --debug ''", "enable"},
        {"--bl2sig --input bl", "bl2.bin bl30.bin"},      // a file option: file names
        {"--bootmk --bl30 bl3", "bl30.bin"},
        {"--bootmk --ddrfw9 u", "user.pkg"},
        {"--sha ''", "bl2.bin bl30.bin user.pkg"},
        {"--bins --z", "--zetuserkey"},                   // an abbreviated command word
        {"--bin2hex --input bl2.bin --o", "--output"},
        {"--help --bootm", "--bootmk --bootmk3"},
        {"--bl2sig --skipsector ''", ""},                 // a number: no file names
        {"--mkpsd --password ''", ""},
        {"--bl2 --", ""},                                 // fits four words: nothing to offer
        {"--version ''", ""},
        {"--help --sha ''", ""},                          // one topic only
        {"--nosuch --", ""},
    };
    std::string script = "source " + zt::shell_quote(completion_file()) + R"sh( || exit 1
offer() { eval "COMP_WORDS=(zet_encrypt_tqv $1)"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
  _zet_encrypt_tqv; printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ *$//'; echo; }
)sh";
    for (const auto& c : cases) script += "offer " + zt::shell_quote(c.line) + "\n";
    auto r = zt::run_shell("LC_ALL=C bash --norc --noprofile -c " + zt::shell_quote(script), dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream out(r.out);
    for (const auto& c : cases) {
        std::string got;
        std::getline(out, got);
        EXPECT_EQ(got, c.expected) << "zet_encrypt_tqv " << c.line << "<TAB>";
    }
}

TEST_F(completion, is_registered_for_the_program_name)
{
    auto r = zt::run_shell("bash --norc --noprofile -c " +
                           zt::shell_quote("source " + zt::shell_quote(completion_file()) + " && complete -p zet_encrypt_tqv"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "complete -F _zet_encrypt_tqv zet_encrypt_tqv\n");
}

}  // namespace
