// The option tables of the stage commands, in path record order.
#pragma once

#include "boot/bl2_sig.h"
#include "boot/bl_enc.h"

inline constexpr const char* bl2sig_option_names[bl2sig_slot::count] = {
    "input", "zetuserkey", "userkey", "keymax", "aeskey", "output", "efuse", "skipsector", "level"};

inline constexpr const char* blenc_option_names[blenc_slot::count] = {"input", "aeskey", "output", "level"};
