// SPDX-License-Identifier: Apache-2.0
// A scratch test whose device-data key setting is its own: the 2048-bit fixture key unless the test
// names another, and nothing left in the environment for the next test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/efuse_commands.h"
#include "format/key_file.h"
#include "support/test_support.h"

namespace zt {

class device_key_test : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        use_key("keys/rsa2048.k2a");
    }
    void TearDown() override
    {
        unsetenv(zet_device_key_env);
        scratch_test::TearDown();
    }
    /** Points the setting at the fixture `name`. */
    static void use_key(const std::string& name) { setenv(zet_device_key_env, fixture(name).c_str(), 1); }
    /** The key named by the setting, loaded as a command loads it. */
    static void load(zet_key_file& key) { ASSERT_EQ(zet_device_key_load(key, fill(), zet_reporter::quiet()), 0); }
};

}  // namespace zt
