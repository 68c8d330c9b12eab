// SPDX-License-Identifier: Apache-2.0
// The settings the tests run the program under, declared once: the pinned clock of reproducible
// runs and the device-data key, as environment entries for run_program() and as plain values.
#pragma once

#include <string>
#include <vector>

namespace zt {

std::string fixture(const std::string& name);

/** SOURCE_DATE_EPOCH of the runs whose outputs must be the same every time: 2026-01-01 00:00:00 UTC. */
inline constexpr const char* epoch_seconds = "1767225600";
/** The same as an environment entry. */
inline const std::string epoch_setting = std::string("SOURCE_DATE_EPOCH=") + epoch_seconds;

/** The fixture every test seals and opens eFuse patterns with (ZET_DEVICE_KEY). */
inline constexpr const char* device_key_fixture = "keys/rsa2048.k2a";
/** The committed key package of 2048-bit keys, the one most tests sign with. */
inline constexpr const char* package_fixture = "packages/rsa2048.pkg";

/** {the pinned clock} */
inline std::vector<std::string> epoch_env() { return {epoch_setting}; }
/** {ZET_DEVICE_KEY at the device key fixture} */
inline std::vector<std::string> device_env() { return {"ZET_DEVICE_KEY=" + fixture(device_key_fixture)}; }
/** What a build sets: the pinned clock and the device-data key. */
inline std::vector<std::string> build_env() { return {epoch_setting, "ZET_DEVICE_KEY=" + fixture(device_key_fixture)}; }

}  // namespace zt
