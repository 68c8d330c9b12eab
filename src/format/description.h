// SPDX-License-Identifier: Apache-2.0
// What --info found in a file: its kind, its parts, its keys and the checks that ran, and the two
// ways it is printed (lines for a person, one JSON object for a script). The member names of the
// JSON object are part of the command's interface: members are added, never renamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** A byte range of the file: what it holds, where, and whether it is stored encrypted. */
struct zet_info_part {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool encrypted = false;
};

/** A key the file holds or names. Empty strings and zero numbers are printed as null. */
struct zet_info_key {
    std::string role;         ///< "user", "root 2", "keymax signer", "image signer", "aes", ...
    unsigned bits = 0;        ///< modulus bits
    uint64_t exponent = 0;    ///< public exponent
    std::string digest;       ///< the SHA-256 key digest a keymax lists the key by
    std::string position;     ///< where a keymax lists it: "root 1" .. "user 4"
    std::string fingerprint;  ///< SHA-256 of a secret (private exponent, AES key), never the secret
};

/** One check that ran; `detail` says what was compared or, for a failure, why it failed. */
struct zet_info_check {
    std::string what;
    bool ok = false;
    std::string detail;
};

/** A plain fact of the kind ("payload_length", "enable_bits", ...): text or a number. */
/**
 * A check that was not made. `needs` says what would make it, in the words of the result line
 * ("give --zetuserkey", "set ZET_DEVICE_KEY"); it is empty where nothing the run could be given
 * makes it (the file carries nothing to check, or --info never opens what it needs).
 */
struct zet_info_skip {
    std::string what;
    std::string detail;
    std::string needs;
};

struct zet_info_field {
    std::string name;
    std::string value;
    bool number = false;
};

struct zet_info_report {
    std::string file;
    std::string kind = "unknown";
    uint64_t size = 0;
    int generation = 0;  ///< 2, 3, or 0 when the kind has none
    std::vector<zet_info_part> parts;
    std::vector<zet_info_key> keys;
    std::string root_key_hash;  ///< the hash that goes into eFuse, hex, or empty
    std::vector<zet_info_check> checks;
    std::vector<zet_info_skip> skipped;  ///< checks not made, each with what would make it
    std::vector<zet_info_field> fields;
    /** Set when the file is empty, truncated or of no known kind: the failure code, and why. */
    int problem = 0;
    std::string problem_detail;

    void part(std::string name, uint64_t offset, uint64_t size, bool encrypted = false);
    /** Records a check that passed (code 0) or failed; a failure's detail names the code's description. */
    void check(std::string what, int code, std::string detail = {});
    /** Records a check not made, and what would make it ("give --zetuserkey"; empty: nothing would). */
    void skip(std::string what, std::string why, std::string needs = {});
    /** The checks not made for want of what `needs` names. */
    size_t not_made() const;
    void field(std::string name, std::string value);
    void number(std::string name, uint64_t value);
    /** True when the file was recognised and every check that ran passed. */
    bool ok() const;
};

/** Lower-case hex of `n` bytes. */
std::string zet_info_hex(const uint8_t* p, size_t n);
/** Lower-case hex of the SHA-256 of `n` bytes. */
std::string zet_info_sha256_hex(const uint8_t* p, size_t n);

/**
 * The version of the JSON object's form, its member `schema_version`, as docs/info.schema.json
 * describes it. Members are only added within a version; renaming or removing a member, changing
 * its type or adding a value to a closed list (a kind, a generation, a `needs`) makes a new one.
 */
inline constexpr int zet_info_schema_version = 1;

/** The report as one JSON object and a line end. */
std::string zet_info_json(const zet_info_report& report);
/** The report as lines of text. */
std::string zet_info_text(const zet_info_report& report);

// What the descriptions of every kind share.

/** What the options give the checks; every member may be absent. */
struct zet_info_keys {
    std::span<const uint8_t> keymax;   ///< a signed keymax (2264 bytes): of --zetuserkey or --rootkeymax
    std::span<const uint8_t> package;  ///< the whole key package of --zetuserkey (6976 bytes)
    const uint8_t* user_key = nullptr; ///< the package's user key as verifier key data (1036 bytes)
    const uint8_t* aes = nullptr;      ///< a 48-byte zero-IV AES record: of the package or the eFuse pattern
    const uint8_t* root_hash = nullptr;///< the root-key hash of the eFuse pattern, or of the keymax
    bool from_pattern = false;         ///< the AES key and root-key hash came from --efuse
};

/** What makes a check that needs the key package's keys, or those of an eFuse pattern for a boot loader. */
inline constexpr const char* zet_info_needs_package = "give --zetuserkey";
inline constexpr const char* zet_info_needs_loader_keys = "give --zetuserkey or --efuse";

/** Marks the report truncated: the file holds `have` bytes where its layout needs `need`. */
void zet_info_truncated(zet_info_report& report, uint64_t need, uint64_t have);

/** True when `d` holds a whole signed image header at `at`. */
bool zet_info_signed_image_at(std::span<const uint8_t> d, size_t at);
/** True when `d` holds the LZ4C form's magic at `at`. */
bool zet_info_lz4c_at(std::span<const uint8_t> d, uint64_t at);
/** The payload's length, its digest when it lies inside `d`, and its compression. */
void zet_info_payload_fields(zet_info_report& r, std::span<const uint8_t> d, uint64_t at, uint64_t len);
