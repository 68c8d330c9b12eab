// SPDX-License-Identifier: Apache-2.0
// The file-name limit and the option parser every handler uses.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/failure.h"
#include "util/options.h"
#include "util/util_errors.h"

namespace {

TEST(make_name, takes_whole_paths_up_to_the_system_limit)
{
    std::string out = "old";
    std::string base(zet_path_max - 5, 'a');
    ASSERT_EQ(zet_make_name(out, "%s.%04d", base.c_str(), 7), 0);  // zet_path_max characters
    EXPECT_EQ(out, base + ".0007");
    ASSERT_EQ(zet_make_name(out, "%s.sha", std::string(300, 'b').c_str()), 0);
    EXPECT_EQ(out.size(), 304u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(zet_make_name(out, "%s.%05d", base.c_str(), 7), ZET_E_NAME_TOO_LONG);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("zet log : ", 0), 0u);
    EXPECT_EQ(out, "");
}

// An argument vector of mutable strings, as the process gets it.
class arg_vector {
public:
    arg_vector(std::initializer_list<std::string> words) : arg_vector(std::vector<std::string>(words)) {}
    explicit arg_vector(const std::vector<std::string>& words)
    {
        for (const auto& w : words) store_.emplace_back(w.begin(), w.end()), store_.back().push_back('\0');
        for (auto& s : store_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return int(store_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::vector<char>> store_;
    std::vector<char*> ptrs_;
};

// Parses as the program does: the dispatcher takes the command word first, the handler's parse
// continues behind it.
int dispatch_and_parse(arg_vector& args, std::span<const zet_option> names, std::span<const char*> slots)
{
    static const option commands[] = {{"cmd", no_argument, nullptr, 1}, {nullptr, 0, nullptr, 0}};
    optind = 0;  // reinitialises the parser between parses in one process
    int index = -1;
    EXPECT_EQ(getopt_long(2, args.argv(), "", commands, &index), 1);
    EXPECT_EQ(optind, 2);
    return zet_parse_options(args.argc(), args.argv(), names, slots);
}

TEST(parse_options, fills_slots_in_table_order_and_keeps_the_last_repeat)
{
    const zet_option names[] = {{"input"}, {"output"}, {"key"}};
    const char* slots[3] = {"stale", "stale", "stale"};
    arg_vector args{"prog", "--cmd", "--output", "o1", "--in", "in", "--output=o2"};
    ASSERT_EQ(dispatch_and_parse(args, names, slots), 0);
    EXPECT_TRUE(zet_option_given("input"));
    EXPECT_FALSE(zet_option_given("key"));
    EXPECT_STREQ(slots[0], "in");
    EXPECT_STREQ(slots[1], "o2");
    EXPECT_EQ(slots[2], nullptr);
}

TEST(parse_options, every_slot_of_a_long_table_is_reachable)
{
    // Tables as long as the boot assembler's (21 options) must not lose any of them.
    constexpr size_t n = 24;
    std::vector<std::string> name_store;
    for (size_t i = 0; i < n; ++i) name_store.push_back("opt" + std::to_string(i));
    std::vector<zet_option> names;
    std::vector<const char*> slots(n, nullptr);
    for (const auto& s : name_store) names.push_back({s.c_str()});

    std::vector<std::string> words = {"prog", "--cmd"};
    for (size_t i = 0; i < n; ++i) words.insert(words.end(), {std::string("--").append(name_store[i]), std::string("v").append(std::to_string(i))});
    arg_vector args(words);
    ASSERT_EQ(dispatch_and_parse(args, names, slots), 0);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NE(slots[i], nullptr) << names[i].name;
        EXPECT_EQ(std::string(slots[i]), std::string("v").append(std::to_string(i)));
    }
}

TEST(parse_options, mistakes_are_refused_with_a_note_naming_the_word)
{
    // Each of these used to be passed over with a warning, and the command ran on without the
    // option the user meant, writing an output under its default name.
    const zet_option names[] = {{"input"}, {"output"}, {"inkey"}};
    const struct {
        std::vector<std::string> words;
        int code;
        std::string named;
    } cases[] = {
        {{"--outptu", "o"}, ZET_E_OPT_UNKNOWN, "--outptu"},
        {{"--input", "i", "--outptu=o"}, ZET_E_OPT_UNKNOWN, "--outptu"},
        {{"-o", "x"}, ZET_E_OPT_UNKNOWN, "-o"},
        {{"--in", "i"}, ZET_E_OPT_AMBIGUOUS, "--in"},
        {{"--input"}, ZET_E_OPT_NO_VALUE, "--input"},
        {{"--output", "--input", "i"}, ZET_E_OPT_NO_VALUE, "--output"},
        {{"--input", "i", "stray"}, ZET_E_OPT_STRAY, "stray"},
        {{"stray", "--input", "i"}, ZET_E_OPT_STRAY, "stray"},
        {{"--input", "i", "--", "--output"}, ZET_E_OPT_STRAY, "--output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        std::vector<std::string> words = {"prog", "--cmd"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        arg_vector args(words);
        const char* slots[3] = {"stale", "stale", "stale"};
        zet_failure_clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(dispatch_and_parse(args, names, slots), c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the front end reports it, not the parser";
        EXPECT_TRUE(zet_usage_error(c.code));
        EXPECT_EQ(zet_failure().code, c.code);
        EXPECT_EQ(zet_failure().path, c.named);
        for (const char* s : slots) EXPECT_EQ(s, nullptr);
    }
    // The ambiguity names what it fits.
    arg_vector args{"prog", "--cmd", "--in", "x"};
    const char* slots[3];
    dispatch_and_parse(args, names, slots);
    EXPECT_NE(zet_failure().what.find("--input, --inkey"), std::string::npos) << zet_failure().what;
    // A handler's own note for an option it needs reads as the front end's would.
    EXPECT_EQ(zet_missing_option(ZET_E_BIN2HEX, "input"), ZET_E_BIN2HEX);
    EXPECT_EQ(zet_failure().what + ": " + zet_failure().path, "missing required option: --input");
    // A value that only starts with dashes is a value.
    arg_vector dashed{"prog", "--cmd", "--input", "--not-an-option"};
    ASSERT_EQ(dispatch_and_parse(dashed, names, slots), 0);
    EXPECT_STREQ(slots[0], "--not-an-option");
}

TEST(parse_options, takes_values_as_long_as_a_path)
{
    const zet_option names[] = {{"input"}, {"output"}};
    const char* slots[2];
    const std::string ok(zet_path_max, 'a'), too_long(zet_path_max + 1, 'b');

    arg_vector fits{"prog", "--cmd", "--input", ok, "--output", "o"};
    ASSERT_EQ(dispatch_and_parse(fits, names, slots), 0);
    EXPECT_EQ(std::string(slots[0]), ok);

    arg_vector refused{"prog", "--cmd", "--input", "i", "--output", too_long};
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_and_parse(refused, names, slots), ZET_E_OPT_TOO_LONG);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("zet log : value of --output"), std::string::npos);
}

}  // namespace
