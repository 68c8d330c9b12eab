// SPDX-License-Identifier: Apache-2.0
// The kinds --info recognises, one function per family, each over the whole file in memory.
// A family function returns false when the file is none of its kinds (the next family is then
// asked) and true once it has filled the report, problems included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format/description.h"
#include "format/upgrade_signature.h"  // zet_info_upgrade_part(), zet_info_file_end()
#include "util/reporter.h"

/**
 * Recognises `file` and fills `report` (whose `file` and `size` the caller sets): its kind and
 * everything the family of that kind shows and checks; an empty, cut or unknown file is marked
 * as such in `report.problem`. Reads only `file` and the keys; writes nothing. The one step that
 * says a line, loading the device-data key for a sealed eFuse pattern, says it through `reporter`
 * (with --json a quiet one: the report holds what it says).
 */
void zet_info_recognise(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report,
                        const zet_reporter& reporter);

bool zet_info_key_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report);
bool zet_info_image_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report);
bool zet_info_boot_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report,
                         const zet_reporter& reporter);
