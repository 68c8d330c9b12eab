// SPDX-License-Identifier: Apache-2.0
// The report's result line and JSON members for checks not made, and the JSON object against its
// published schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format/description.h"
#include "support/test_support.h"

namespace {

// Checks the end of the text report and the JSON object, both made from a zet_info_report. The
// first test fills reports with skipped and failed checks and compares the result line and the
// matching JSON members. The second turns a well-filled report into JSON, edits copies of it by
// text replacement and gives each to a Python schema checker, whose exit status is the verdict.
// result_line cuts the text at its last "result: ", and substr throws if there is none.
std::string result_line(const zet_info_report& r)
{
    const std::string text = zet_info_text(r);
    return text.substr(text.rfind("result: "));
}

TEST(info_report, the_result_counts_only_the_checks_something_would_make_and_names_each_once)
{
    const struct {
        // Each entry is what, detail and needs. An empty needs means nothing the user gives would
        // make the check, so it is listed with null but not counted. In the third row four checks
        // are skipped, d has no needs, so 3 are counted, and the need that a and b share is named
        // once.
        std::vector<zet_info_skip> skipped;
        bool failed;
        const char* result;
        const char* json;  // the members the JSON object carries for them
    } cases[] = {
        {{}, false, "result: ok\n", "\"skipped\": [], \"not_made\": 0"},
        {{{"signatures", "none carried", ""}}, false, "result: ok\n",
         "\"skipped\": [{\"what\": \"signatures\", \"detail\": \"none carried\", \"needs\": null}], \"not_made\": 0"},
        {{{"a", "x", "give --zetuserkey"}, {"b", "y", "give --zetuserkey"}, {"c", "z", "set ZET_DEVICE_KEY"},
          {"d", "w", ""}},
         false, "result: ok, 3 checks not made (give --zetuserkey; set ZET_DEVICE_KEY)\n", "\"not_made\": 3"},
        {{{"a", "x", "give --zetuserkey"}}, true, "result: FAILED, 1 check not made (give --zetuserkey)\n",
         "\"needs\": \"give --zetuserkey\"}], \"not_made\": 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        zet_info_report r;
        r.kind = "bl3x";
        for (const auto& s : c.skipped) r.skip(s.what, s.detail, s.needs);
        if (c.failed) r.checks.push_back({"payload digest", false, "differs"});
        EXPECT_EQ(result_line(r), c.result);
        // Only a fragment is searched for, since the object also carries members this table does
        // not set.
        EXPECT_NE(zet_info_json(r).find(c.json), std::string::npos) << zet_info_json(r);
    }
}

// A report with a member of every list, every kind of field and a problem, as JSON, and edits of
// it that the published schema's checker must refuse: a member renamed, removed or added without
// the schema, a value of the wrong type, a kind or a `needs` outside its closed list, two lines.
class info_report_schema : public zt::scratch_test {};

TEST_F(info_report_schema, the_json_writes_exactly_the_members_its_published_schema_describes)
{
    zet_info_report r;
    r.file = "u-boot.signed";
    r.kind = "boot-loader";
    r.size = 190832;
    r.generation = 3;
    r.part("BL2 area", 0, 65536, true);
    r.keys.push_back({"BL2 signer", 2048, 65537, std::string(64, 'a'), "user 1", ""});
    r.keys.push_back({"aes", 0, 0, "", "", std::string(64, 'b')});
    r.root_key_hash = std::string(64, 'c');
    r.check("BL2 signature", 0);
    // The needs text must be one the schema lists, because a row below swaps it for another text
    // and expects a refusal.
    r.skip("boot chain", "no keys given", "give --zetuserkey or --efuse");
    r.number("bl31_payload_length", 6512);
    r.field("bl31_payload_digest", std::string(64, 'd'));
    r.field("note", "any words");
    // This report sets a problem and no file, and the schema must accept that shape too.
    zet_info_report failed;
    failed.kind = "not-read";
    failed.problem = 9001;
    failed.problem_detail = "missing required option: --input";
    const std::string good = zet_info_json(r);
    // rfind with position 0 can match only at the very start, so this is a prefix test that fixes
    // the order of the first two members.
    ASSERT_EQ(good.rfind("{\"schema_version\": 1, \"file\": ", 0), 0u) << good;

    // Edits a copy of the good object, in the first place the text occurs. A text that is not
    // found fails the test by name, since the row would otherwise hand the checker an unedited
    // object.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    const struct {
        const char* what;
        std::string json;
        bool valid;
    } cases[] = {
        {"the report", good, true},
        {"an object that describes no file", zet_info_json(failed), true},
        {"a member renamed", replaced("\"root_key_hash\"", "\"root_hash\""), false},
        {"a member removed", replaced("\"not_made\": 1, ", ""), false},
        {"a member of a list item renamed", replaced("\"fingerprint\"", "\"secret_digest\""), false},
        {"a member the schema does not describe", replaced("\"ok\": true}", "\"ok\": true, \"extra\": 0}"), false},
        {"a field the schema does not describe", replaced("\"note\"", "\"remark\""), false},
        {"another version", replaced("\"schema_version\": 1", "\"schema_version\": 2"), false},
        {"a kind outside the list", replaced("\"boot-loader\"", "\"boot-image\""), false},
        {"a needs outside the list", replaced("\"give --zetuserkey or --efuse\"", "\"give a key\""), false},
        {"a number as text", replaced("\"size\": 190832", "\"size\": \"190832\""), false},
        {"a digest in capitals", replaced(std::string(64, 'c'), std::string(64, 'C')), false},
        {"ok with a check failed", replaced("\"ok\": true, \"detail\"", "\"ok\": false, \"detail\""), false},
        {"two lines", good + good, false},
    };
    // Three steps up from a name in the fixture directory: that directory, then tests, then the
    // source root, where the checker and the schema are found.
    const std::filesystem::path source = std::filesystem::path(zt::fixture("x")).parent_path().parent_path().parent_path();
    const std::string python = zt::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("out.json");
        zt::write_text(file, c.json);
        // Each path is quoted for the shell, so a scratch or source directory with spaces still
        // reaches the checker as one argument.
        const zt::run_result v = zt::run_shell(python + " " + zt::shell_quote((source / "tests/support/check_info_json.py").string()) +
                                                   " " + zt::shell_quote((source / "docs/info.schema.json").string()) + " " +
                                                   zt::shell_quote(file));
        // A refusal must be exactly 1. Accepting any non-zero status would let a missing
        // interpreter, which the shell reports as 127, pass for a refused object.
        EXPECT_EQ(v.status, c.valid ? 0 : 1) << c.json << v.err;
    }
}

}  // namespace
