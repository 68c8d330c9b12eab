// SPDX-License-Identifier: Apache-2.0
#include "main/legacy_draws.h"

#include "keys/rsa_key.h"
#include "format/key_record.h"

// Why these draws exist at all: earlier releases named temporary files with numbers from the same
// sequence the fill bytes, nonces and stamps come from, and ran tests whose blocks they drew from
// it, at these points. Their outputs are pinned byte for byte (the golden tests); without these
// draws every later number would move and the same inputs would give other files. They live
// here, in one place, so the format code draws only what it writes.

void zet_legacy_before_key_package_check(zet_fill_source& fill)
{
    fill.next_int();
    fill.next_int();
}

void zet_legacy_second_generation_test(zet_fill_source& fill, size_t key_length)
{
    // One byte for every byte of the test's blocks but the first of each, as the test drew them.
    if (key_length == 0 || zet_rsa_test_bytes % key_length) return;
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i)
        if (i % key_length) fill.next_byte();
}

void zet_legacy_before_bl3_stage_wrap(zet_fill_source& fill) { fill.next_int(); }

void zet_legacy_usb_bl2_left_out(zet_fill_source& fill)
{
    fill.next_int();  // the 16-bit number of its three scratch names
    for (size_t i = 0; i < signed_image::front_size; ++i) fill.next_byte();  // the signature's front bytes
    fill.next_int();  // the key record's stamp
}

void zet_legacy_before_boot_loader_signing(zet_fill_source& fill) { fill.next_int(); }

void zet_legacy_before_bl3_seal(zet_fill_source& fill) { fill.next_int(); }

void zet_legacy_before_bl3_image(zet_fill_source& fill) { fill.next_int(); }

void zet_legacy_before_binary_signing(zet_fill_source& fill) { fill.next_int(); }

void zet_legacy_draws(zet_fill_source& fill, zet_draw_point point, size_t detail)
{
    switch (point) {
    case zet_draw_point::key_package_check: return zet_legacy_before_key_package_check(fill);
    case zet_draw_point::second_generation_test: return zet_legacy_second_generation_test(fill, detail);
    case zet_draw_point::bl3_stage_wrap: return zet_legacy_before_bl3_stage_wrap(fill);
    case zet_draw_point::usb_bl2_left_out: return zet_legacy_usb_bl2_left_out(fill);
    case zet_draw_point::boot_loader_signing: return zet_legacy_before_boot_loader_signing(fill);
    case zet_draw_point::bl3_seal: return zet_legacy_before_bl3_seal(fill);
    case zet_draw_point::bl3_image: return zet_legacy_before_bl3_image(fill);
    case zet_draw_point::binary_signing: return zet_legacy_before_binary_signing(fill);
    }
}
