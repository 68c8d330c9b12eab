// SPDX-License-Identifier: Apache-2.0
// The key package check of the signing commands on a fuzzed package: it must refuse or accept,
// and, checking in memory, create no file at all.
#include "util/fill_source.h"
#include "format/key_package.h"
#include "fuzz_support.h"
#include "keys/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size, {key_package::size});
    zet_key_package_check(in.body, "user.pkg", zet_run_fill_source(), zet_reporter());
    // The whole check the signing commands run once the package's user key has loaded.
    zet_key_package pkg;
    pkg.bytes.assign(in.body.begin(), in.body.end());
    if (pkg.bytes.size() == key_package::size && pkg.user_key.load(pkg.bytes) == 0) zet_key_package_verify(pkg, "user.pkg");
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("package check created a file");
    return 0;
}
