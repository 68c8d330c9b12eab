// SPDX-License-Identifier: Apache-2.0
#include "util/fill_source.h"

#include <cstring>

zet_fill_source::zet_fill_source(unsigned seed, legacy_hook hook) : hook_(hook) { reseed(seed); }

void zet_fill_source::reseed(unsigned seed)
{
    // initstate_r() reads the state pointer of `data_`, so both start zeroed. Its 128-byte state
    // is of the degree random() has by default; initstate_r() also seeds it, and srandom_r() then
    // says so once more where a reader looks for the seed.
    memset(state_, 0, sizeof state_);
    memset(&data_, 0, sizeof data_);
    initstate_r(seed, state_, sizeof state_, &data_);
    srandom_r(seed, &data_);
}

int zet_fill_source::next_int()
{
    int32_t value = 0;
    random_r(&data_, &value);
    return int(value);
}

zet_fill_source& zet_run_fill_source()
{
    static zet_fill_source run(1);
    return run;
}
