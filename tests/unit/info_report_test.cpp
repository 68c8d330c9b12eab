// The report's result line and JSON members for checks not made.
#include <gtest/gtest.h>

#include <string>

#include "info/info_report.h"

namespace {

std::string result_line(const zet_info_report& r)
{
    const std::string text = zet_info_text(r);
    return text.substr(text.rfind("result: "));
}

TEST(info_report, the_result_counts_only_the_checks_something_would_make_and_names_each_once)
{
    const struct {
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
        EXPECT_NE(zet_info_json(r).find(c.json), std::string::npos) << zet_info_json(r);
    }
}

}  // namespace
