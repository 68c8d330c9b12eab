// SPDX-License-Identifier: Apache-2.0
// The fill bytes, nonces and stamp numbers of the formats: one generator per run, passed to every
// step that draws. Key-grade bytes (AES keys, IVs, RSA generation) come from crypto.h instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

/**
 * Points in the commands where earlier releases drew numbers nobody kept (the names of temporary
 * files, the test of a key another check decides, the signature of a stage an image never
 * carries). The steps mark them; what is drawn there is the business of the run's legacy hook
 * (main/legacy_draws.h), so no step holds a draw that exists only for its side effect.
 */
enum class zet_draw_point {
    key_package_check,        ///< a key package is about to be checked
    second_generation_test,   ///< the second-generation membership check of a key of `detail` bytes
    bl3_stage_wrap,           ///< a boot loader stage is about to be wrapped in its BL3x container
    usb_bl2_left_out,         ///< the USB BL2 of a source is left out of a signed boot loader
    boot_loader_signing,      ///< a boot loader image is about to be signed
    bl3_seal,                 ///< an encrypted BL3x payload is about to be sealed
    bl3_image,                ///< a BL3x image is about to be assembled
    binary_signing,           ///< a binary is about to be encrypted and sealed
};

/**
 * A generator of its own: the sequence of glibc's random() after srandom(seed), which is what
 * rand() returns there, on a private state. A library that draws from rand() (a PKCS#11 module
 * in its C_Initialize, say) moves the C library's sequence, never this one, so outputs keep their
 * bytes whatever the modules do.
 *
 * It holds pointers into itself, so it is neither copied nor moved: made once, passed by reference.
 */
class zet_fill_source {
public:
    /** The hook a run installs for the points of zet_draw_point; null draws nothing there. */
    using legacy_hook = void (*)(zet_fill_source& fill, zet_draw_point point, size_t detail);

    explicit zet_fill_source(unsigned seed, legacy_hook hook = nullptr);
    zet_fill_source(const zet_fill_source&) = delete;
    zet_fill_source& operator=(const zet_fill_source&) = delete;

    /** Starts the sequence of `seed` again (and keeps the hook). */
    void reseed(unsigned seed);
    /** Replaces the hook. */
    void set_hook(legacy_hook hook) { hook_ = hook; }

    /** The next number of the sequence, 0 to 2^31-1: what one rand() call returned. */
    int next_int();
    /** The low byte of the next number: one fill, filler or nonce byte. */
    uint8_t next_byte() { return uint8_t(next_int() & 0xFF); }

    /** Marks `point` of a step: the hook, when there is one, makes what was drawn there once. */
    void at(zet_draw_point point, size_t detail = 0)
    {
        if (hook_) hook_(*this, point, detail);
    }

private:
    char state_[128];  // 128 bytes: the state random() starts with, of the same degree
    random_data data_;
    legacy_hook hook_ = nullptr;
};

/**
 * The run's fill source: seeded by main before the command runs (from SOURCE_DATE_EPOCH or the
 * clock), with the legacy hook installed. A handler takes it once and passes it to every step that
 * draws; nothing below the handlers reaches for it.
 */
zet_fill_source& zet_run_fill_source();
