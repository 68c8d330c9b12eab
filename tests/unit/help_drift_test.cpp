// SPDX-License-Identifier: Apache-2.0
// Every command word and every option of the command table must be findable where users look: the
// help, the manual page, the command sections of docs/commands.md and the bash completion. The
// table is held to the parser: each command is run with an option no command has, so that its
// parse stops and shows the option list it was given, which must be its row's.
#include <getopt.h>

#include <algorithm>
#include <regex>
#include <map>
#include <set>
#include <sstream>

#include "main/command_table.h"
#include "support/test_support.h"
#include "util/options.h"

namespace {

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string source_dir() { return parent_of(parent_of(parent_of(zt::fixture("x")))); }

constexpr char manual_page[] = "man/zet_encrypt_tqv.1";
constexpr char commands_doc[] = "docs/commands.md";
constexpr char completion[] = "completion/zet_encrypt_tqv";

struct command_options {
    std::string word;
    std::vector<std::string> options;
};

// The output of one in-process run, which the test log need not show.
std::string run_quietly(const std::vector<std::string>& args)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    zt::run_in_process(args);
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
}

// The options of every command, as its row of the command table lists them.
const std::vector<command_options>& table_options()
{
    static const std::vector<command_options> all = [] {
        std::vector<command_options> list;
        for (const auto& c : zet_command_table) {
            command_options row{c.word, {}};
            for (const zet_option& o : c.options) row.options.push_back(o.name);
            list.push_back(row);
        }
        return list;
    }();
    return all;
}

// The option list the handler of `word` parses with.
std::vector<std::string> parsed_options(const std::string& word)
{
    // A command that parses no options (--sha, --help) must not show the list of the one before.
    char name[] = "probe";
    char* argv[] = {name, nullptr};
    optind = 0;
    zet_parse_options(1, argv, {}, {});
    // Some commands count their arguments before they parse: enough words follow the probe, which
    // the parse never reaches.
    std::vector<std::string> args = {"--" + word, "--no-command-has-this-option=1"};
    args.resize(12, "unused");
    run_quietly(args);
    const auto known = zet_known_options();
    return std::vector<std::string>(known.begin(), known.end());
}

// True when `text` names `--option` as a whole word, or names a numbered option inside a range
// such as "[--ddrfw0 file] .. [--ddrfw9 file]".
bool mentions(const std::string& text, const std::string& option)
{
    const auto word_char = [](char ch) { return isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-'; };
    const std::string needle = "--" + option;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const bool starts = at == 0 || !word_char(text[at - 1]);
        const size_t end = at + needle.size();
        if (starts && (end == text.size() || !word_char(text[end]))) return true;
    }
    if (option.empty() || !isdigit(static_cast<unsigned char>(option.back()))) return false;
    const std::string stem = option.substr(0, option.size() - 1);
    const std::regex range("--" + stem + "([0-9])(?![A-Za-z0-9_-])[^-\\n]*\\.\\.[^-\\n]*--" + stem + "([0-9])(?![A-Za-z0-9_-])");
    for (std::sregex_iterator m(text.begin(), text.end(), range), end; m != end; ++m)
        if ((*m)[1].str()[0] <= option.back() && option.back() <= (*m)[2].str()[0]) return true;
    return false;
}

// The sections of a document: the command words its heading names, and the text under it up to
// the next heading.
struct section {
    std::set<std::string> words;
    std::string body;
};

std::vector<section> sections(const std::string& text, const std::regex& heading, const std::regex& end)
{
    std::vector<section> out;
    const std::regex word("--([a-z0-9]+)");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        if (std::regex_search(line, heading)) {
            section s;
            for (std::sregex_iterator m(line.begin(), line.end(), word), e; m != e; ++m) s.words.insert((*m)[1]);
            out.push_back(s);
        } else if (std::regex_search(line, end)) {
            out.push_back({});
        } else if (!out.empty()) {
            out.back().body += line + "\n";
        }
        pos = eol + 1;
    }
    return out;
}

// The text a reader sees of a manual page's source: font changes gone, "\-" a dash.
std::string plain_roff(std::string text)
{
    text = std::regex_replace(text, std::regex(R"(\\f(\[[A-Za-z]*\]|\(..|.))"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\&)"), "");
}

// What is missing from the sections of `document` that name each command word.
std::vector<std::string> missing_from(const std::string& document, const std::vector<section>& parts)
{
    std::vector<std::string> missing;
    for (const auto& c : table_options()) {
        std::string body;
        bool found = false;
        for (const auto& s : parts)
            if (s.words.count(c.word)) {
                found = true;
                body += s.body;
            }
        if (!found) {
            missing.push_back(document + ": no section whose heading names --" + c.word);
            continue;
        }
        for (const auto& o : c.options)
            if (!mentions(body, o))
                missing.push_back(document + ": the section of --" + c.word + " does not name its option --" + o);
    }
    return missing;
}

std::string lines(const std::vector<std::string>& list)
{
    std::string s;
    for (const auto& l : list) s += "\n  " + l;
    return s;
}

TEST(help_drift, the_checker_finds_whole_options_and_numbered_ranges)
{
    const struct {
        const char* text;
        const char* option;
        bool found;
    } cases[] = {
        {"[--input file]", "input", true},
        {"--inputs file", "input", false},       // a longer word is another option
        {"---input", "input", false},
        {"--bl3sig3 --input", "bl3sig", false},
        {"[--ddrfw0 file] .. [--ddrfw9 file]", "ddrfw4", true},
        {"[--ddrfw0 ddr.fw ... --ddrfw9 file]", "ddrfw9", true},
        {"[--ddrfw0 file] .. [--ddrfw3 file]", "ddrfw4", false},  // outside the range
        {"[--ddrfw0 file] [--bl2usb x] [--ddrfw9 file]", "ddrfw4", false},  // no range between them
        {"--rkey1", "rkey", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions(c.text, c.option), c.found) << c.text << " / --" << c.option;
    // The probe sees the parser's list: a command whose options are known.
    EXPECT_EQ(parsed_options("bin2hex"), (std::vector<std::string>{"input", "output", "size"}));
}

// The documents are checked against the table, so the table must be what each handler parses:
// a row that lists an option its handler does not take, or leaves out one it does, fails here.
TEST(help_drift, every_row_lists_the_options_its_handler_parses)
{
    std::vector<std::string> wrong;
    for (const auto& c : table_options()) {
        const auto parsed = parsed_options(c.word);
        if (parsed == c.options) continue;
        std::string text = "--" + c.word + ": the row lists";
        for (const auto& o : c.options) text += " --" + o;
        text += "; the handler parses";
        for (const auto& o : parsed) text += " --" + o;
        wrong.push_back(text);
    }
    EXPECT_TRUE(wrong.empty()) << lines(wrong);
}

// The reason lines name the required options by their places 1, 2, ... and stop at the first
// place no option has: a gap or a repeat would leave a required option unnamed.
TEST(help_drift, required_places_of_each_row_run_from_one_without_gaps)
{
    std::vector<std::string> wrong;
    for (const auto& c : zet_command_table) {
        std::vector<int> places;
        for (const zet_option& o : c.options)
            if (o.required) places.push_back(o.required);
        std::sort(places.begin(), places.end());
        for (size_t i = 0; i < places.size(); ++i)
            if (places[i] != int(i) + 1) {
                wrong.push_back(std::string("--") + c.word + ": required places are not 1 to " +
                                std::to_string(places.size()));
                break;
            }
    }
    EXPECT_TRUE(wrong.empty()) << lines(wrong);
}

// The six long texts keep the bytes scripts have always read, so they cannot name an option added
// since; the manual page, the commands document and the completion do.
const std::set<std::pair<std::string, std::string>> fixed_text_gaps = {
    {"keysig", "ukey2"},      {"keysig", "ukey3"},   {"keysig", "ukey4"},  {"keysig", "level"},
    {"keybnd", "level"},      {"bootsig", "userkey"}, {"bootsig", "rootkeymax"}, {"bootsig", "aeskey"},
    {"bootsig", "efuse"},     {"bootsig", "skipsector"}, {"bootsig", "level"}, {"rsagen", "token"},
    {"keysig", "request"},    {"keysig", "signature"},
};

TEST(help_drift, help_names_every_word_and_option)
{
    std::vector<std::string> missing;
    const std::string full = run_quietly({"--help"});
    for (const auto& c : table_options()) {
        if (full.find(" --" + c.word + " ") == std::string::npos && full.find(" --" + c.word + "\n") == std::string::npos)
            missing.push_back("--help does not list --" + c.word);
        const std::string topic = run_quietly({"--help", "--" + c.word});
        for (const auto& o : c.options)
            if (!mentions(topic, o) && !fixed_text_gaps.count({c.word, o}))
                missing.push_back("--help --" + c.word + " does not name its option --" + o +
                                  " (the usage in src/main/command_table.cpp)");
    }
    EXPECT_TRUE(missing.empty()) << lines(missing);
}

TEST(help_drift, manual_page_has_every_word_and_option)
{
    const std::string text = plain_roff(zt::read_text(source_dir() + "/" + manual_page));
    const auto missing = missing_from(manual_page, sections(text, std::regex("^\\.SS "), std::regex("^\\.SH ")));
    EXPECT_TRUE(missing.empty()) << lines(missing);
}

TEST(help_drift, commands_doc_sections_have_every_word_and_option)
{
    // The whole document is command sections, so none ends before the next heading of its level
    // (a "# " line inside a shell block is a comment, not a heading).
    const std::string text = zt::read_text(source_dir() + "/" + commands_doc);
    const auto missing = missing_from(commands_doc, sections(text, std::regex("^## "), std::regex("(?!)")));
    EXPECT_TRUE(missing.empty()) << lines(missing);
}

TEST(help_drift, completion_offers_every_word_and_only_the_options_of_each)
{
    // One bash for all commands: what the completion offers after "--WORD --".
    std::string script = "source " + zt::shell_quote(source_dir() + "/" + completion) + R"sh( || exit 1
fn=$(complete -p zet_encrypt_tqv | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
offer() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  "$fn" zet_encrypt_tqv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"; echo "${COMPREPLY[*]}"; }
echo "=: $(offer zet_encrypt_tqv --)"
)sh";
    for (const auto& c : table_options()) script += "echo \"" + c.word + ": $(offer zet_encrypt_tqv --" + c.word + " --)\"\n";
    auto r = zt::run_shell("bash --norc --noprofile -c " + zt::shell_quote(script));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::map<std::string, std::set<std::string>> offered;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 2));
        for (std::string w; words >> w;) offered[line.substr(0, colon)].insert(w);
    }
    std::vector<std::string> missing;
    std::set<std::string> all_words;
    for (const auto& c : table_options()) all_words.insert("--" + c.word);
    for (const auto& w : all_words)
        if (!offered["="].count(w)) missing.push_back(std::string(completion) + ": zet_encrypt_tqv --<TAB> does not offer " + w);
    for (const auto& w : offered["="])
        if (!all_words.count(w)) missing.push_back(std::string(completion) + ": offers " + w + ", which is no command word");
    for (const auto& c : table_options()) {
        const auto& got = offered[c.word];
        std::set<std::string> known;
        for (const auto& o : c.options) known.insert("--" + o);
        // --info takes --json before its options reach the parser.
        if (c.word == "info") known.insert("--json");
        for (const auto& o : known)
            if (!got.count(o))
                missing.push_back(std::string(completion) + ": zet_encrypt_tqv --" + c.word + " --<TAB> does not offer " + o);
        // --help's topics are the command words.
        for (const auto& o : got)
            if (!known.count(o) && !(c.word == "help" && all_words.count(o)))
                missing.push_back(std::string(completion) + ": zet_encrypt_tqv --" + c.word + " --<TAB> offers " + o +
                                  ", which the command does not know");
    }
    EXPECT_TRUE(missing.empty()) << lines(missing);
}

}  // namespace
