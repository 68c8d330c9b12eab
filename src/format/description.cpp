// SPDX-License-Identifier: Apache-2.0
#include "format/description.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/signed_image.h"
#include "info/info_errors.h"
#include "main/main_errors.h"
#include "util/hex_text.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"

// Gathers what is found out about a file into one report and renders it as JSON for scripts or as
// text for people. Callers fill the report through the small adders here, and the payload and
// truncation helpers write into it the same way. Both renderers only read the finished report and
// take their verdict from the same ok() and not_made(), so the two forms cannot disagree about the
// result. Failed checks also draw on the shared failure note, which is used up as each one is
// recorded.
void zet_info_report::part(std::string name, uint64_t offset, uint64_t size, bool encrypted)
{
    parts.push_back({std::move(name), offset, size, encrypted});
}

void zet_info_report::check(std::string what, int code, std::string detail)
{
    // On failure the caller's detail is replaced. The note is used only if it carries this very
    // code, so one left by another step is not mistaken for the reason; next comes the code's
    // table text, then plain "failed".
    if (code != 0) {
        // The note of the step that failed says more than the code's description.
        const zet_failure_note& note = zet_failure();
        const zet_error_info* e = zet_error_find(code);
        std::string why = note.code == code && !note.what.empty() ? note.what : e ? e->text : "failed";
        detail = why + " [" + std::to_string(code) + "]";
        // Cleared so that a later check failing with the same code does not repeat this note.
        zet_failure_clear();
    }
    checks.push_back({std::move(what), code == 0, std::move(detail)});
}

void zet_info_report::skip(std::string what, std::string why, std::string needs)
{
    skipped.push_back({std::move(what), std::move(why), std::move(needs)});
}

size_t zet_info_report::not_made() const
{
    // A skip with empty needs does not count: nothing the user could supply is named for it.
    return size_t(std::count_if(skipped.begin(), skipped.end(), [](const zet_info_skip& c) { return !c.needs.empty(); }));
}

void zet_info_report::field(std::string name, std::string value) { fields.push_back({std::move(name), std::move(value), false}); }

void zet_info_report::number(std::string name, uint64_t value)
{
    // The true flag makes the JSON form write the value without quotes.
    fields.push_back({std::move(name), std::to_string(value), true});
}

bool zet_info_report::ok() const
{
    // Skipped checks do not count against the result, so a report with no checks at all is ok
    // unless a problem is set.
    if (problem) return false;
    for (const auto& c : checks)
        if (!c.ok) return false;
    return true;
}

std::string zet_info_hex(const uint8_t* p, size_t n) { return zet_hex_lower(p, n); }

std::string zet_info_sha256_hex(const uint8_t* p, size_t n)
{
    uint8_t digest[32];
    zet_sha256_digest(p, n, digest);
    return zet_info_hex(digest, sizeof digest);
}

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool utf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte. An end cut short is refused with it.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // Masks the length bits off the lead byte: 5 bits remain for two bytes, 4 for three, 3 for
        // four. For C3 A9 the lead gives 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = n == 1 ? c : c & (0x3f >> (n - 1));
        for (size_t j = 1; j < n; ++j) {
            const unsigned char t = s[i + j];
            if ((t >> 6) != 2) return false;
            cp = cp << 6 | (t & 0x3f);
        }
        // Smallest code point each length may carry, indexed by length. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

// A JSON string. File names may hold any byte: control characters are escaped, UTF-8 passes as
// it is, and a name that is not UTF-8 has each byte above 0x7f escaped as the code point of its
// value, so the output is valid JSON whatever the name.
std::string quoted(const std::string& s)
{
    // Decided once for the whole string: a single bad sequence makes every high byte escaped, so
    // the two forms never mix.
    const bool raw_high = utf8(s);
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !raw_high)) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string text_or_null(const std::string& s) { return s.empty() ? "null" : quoted(s); }
// Zero stands for "not known" here, so it must not be used where 0 is a real value.
std::string number_or_null(uint64_t n) { return n ? std::to_string(n) : "null"; }
const char* boolean(bool b) { return b ? "true" : "false"; }

template <class T, class F>
std::string list(const std::vector<T>& items, F member)
{
    std::string s = "[";
    // Supplies the braces and separators, so the member function returns only the inside of an
    // object; an empty list gives [].
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", {" : "{") + member(items[i]) + "}";
    return s + "]";
}

std::string check_members(const zet_info_check& c)
{
    return "\"what\": " + quoted(c.what) + ", \"ok\": " + boolean(c.ok) + ", \"detail\": " + quoted(c.detail);
}

}  // namespace

std::string zet_info_json(const zet_info_report& r)
{
    // The version first, so that a script can tell the form before it reads anything else.
    std::string s = "{\"schema_version\": " + std::to_string(zet_info_schema_version) +
                    ", \"file\": " + quoted(r.file) + ", \"kind\": " + quoted(r.kind) +
                    ", \"size\": " + std::to_string(r.size) +
                    ", \"generation\": " + (r.generation ? std::to_string(r.generation) : "null");
    s += ", \"parts\": " + list(r.parts, [](const zet_info_part& p) {
        return "\"name\": " + quoted(p.name) + ", \"offset\": " + std::to_string(p.offset) +
               ", \"size\": " + std::to_string(p.size) + ", \"encrypted\": " + boolean(p.encrypted);
    });
    s += ", \"keys\": " + list(r.keys, [](const zet_info_key& k) {
        return "\"role\": " + quoted(k.role) + ", \"bits\": " + number_or_null(k.bits) +
               ", \"exponent\": " + number_or_null(k.exponent) + ", \"digest\": " + text_or_null(k.digest) +
               ", \"position\": " + text_or_null(k.position) + ", \"fingerprint\": " + text_or_null(k.fingerprint);
    });
    s += ", \"root_key_hash\": " + text_or_null(r.root_key_hash);
    s += ", \"checks\": " + list(r.checks, check_members);
    s += ", \"skipped\": " + list(r.skipped, [](const zet_info_skip& c) {
        return "\"what\": " + quoted(c.what) + ", \"detail\": " + quoted(c.detail) + ", \"needs\": " + text_or_null(c.needs);
    });
    s += ", \"not_made\": " + std::to_string(r.not_made());
    s += ", \"fields\": {";
    // Field names become the object's keys and are not checked for repeats, so callers should keep
    // them distinct.
    for (size_t i = 0; i < r.fields.size(); ++i)
        s += (i ? ", " : "") + quoted(r.fields[i].name) + ": " +
             (r.fields[i].number ? r.fields[i].value : quoted(r.fields[i].value));
    s += "}";
    s += ", \"problem\": " + (r.problem ? "{\"code\": " + std::to_string(r.problem) + ", \"detail\": " +
                                              quoted(r.problem_detail) + "}"
                                        : std::string("null"));
    s += std::string(", \"ok\": ") + boolean(r.ok()) + "}\n";
    return s;
}

std::string zet_info_text(const zet_info_report& r)
{
    char line[512];
    std::string s;
    // Formats through the shared buffer, which cuts a piece after 511 characters; text of open
    // length, such as the file name, is appended directly instead.
    auto add = [&](const char* fmt, auto... args) {
        snprintf(line, sizeof line, fmt, args...);
        s += line;
    };
    s += "file: " + r.file + "\n";
    s += "kind: " + r.kind + "\n";
    add("size: %llu bytes\n", (unsigned long long)r.size);
    // A zero generation leaves the line out, where the JSON form writes null.
    if (r.generation) add("generation: %d\n", r.generation);
    if (r.problem) s += "problem: " + r.problem_detail + "\n";
    for (const auto& f : r.fields) s += f.name + ": " + f.value + "\n";
    if (!r.parts.empty()) s += "parts:\n";
    for (const auto& p : r.parts)
        add("  %s: offset=%llu, size=%llu%s\n", p.name.c_str(), (unsigned long long)p.offset,
            (unsigned long long)p.size, p.encrypted ? ", encrypted" : "");
    if (!r.keys.empty()) s += "keys:\n";
    for (const auto& k : r.keys) {
        s += "  " + k.role + ":";
        if (k.bits) add(" RSA-%u", k.bits);
        if (k.exponent) add(" e=0x%llx", (unsigned long long)k.exponent);
        if (!k.position.empty()) s += " at " + k.position;
        if (!k.digest.empty()) s += " digest " + k.digest;
        if (!k.fingerprint.empty()) s += " fingerprint " + k.fingerprint;
        s += "\n";
    }
    if (!r.root_key_hash.empty()) s += "root-key hash: " + r.root_key_hash + "\n";
    if (!r.checks.empty() || !r.skipped.empty()) s += "checks:\n";
    for (const auto& c : r.checks) s += "  " + c.what + ": " + (c.ok ? "pass" : "FAIL") + (c.detail.empty() ? "" : " (" + c.detail + ")") + "\n";
    for (const auto& c : r.skipped) s += "  " + c.what + ": not checked (" + c.detail + ")\n";
    s += std::string("result: ") + (r.ok() ? "ok" : "FAILED");
    // A result that passed without every check made says so, and what would make the rest.
    if (const size_t n = r.not_made()) {
        // Each need is listed once, in order of first appearance: three skips needing A, A and B
        // end the line with ", 3 checks not made (A; B)".
        std::vector<std::string> needs;
        for (const auto& c : r.skipped)
            if (!c.needs.empty() && std::find(needs.begin(), needs.end(), c.needs) == needs.end()) needs.push_back(c.needs);
        add(", %zu check%s not made (", n, n == 1 ? "" : "s");
        for (size_t i = 0; i < needs.size(); ++i) s += (i ? "; " : "") + needs[i];
        s += ")";
    }
    return s + "\n";
}

void zet_info_truncated(zet_info_report& r, uint64_t need, uint64_t have)
{
    // Setting the problem alone makes ok() false, whatever checks were recorded before.
    r.problem = ZET_E_INFO_TRUNCATED;
    r.problem_detail = "truncated: the layout needs " + std::to_string(need) + " bytes, the file holds " +
                       std::to_string(have);
}

bool zet_info_signed_image_at(std::span<const uint8_t> d, size_t at)
{
    // The size is compared first, so a whole header fits behind `at` before its magic is read.
    return d.size() >= at + sizeof(sig_image_hdr) && get_le32(d.data() + at) == signed_image_magic;
}

bool zet_info_lz4c_at(std::span<const uint8_t> d, uint64_t at)
{
    return at + 4 <= d.size() && memcmp(d.data() + at, "LZ4C", 4) == 0;
}

void zet_info_payload_fields(zet_info_report& r, std::span<const uint8_t> d, uint64_t at, uint64_t len)
{
    // The length is recorded even when the payload runs past the end of the file; the digest is
    // added only when all of it is there. Subtracting after the first comparison keeps a huge
    // length from wrapping the test.
    r.number("payload_length", len);
    if (at <= d.size() && len <= d.size() - at) r.field("payload_digest", zet_info_sha256_hex(d.data() + at, len));
    if (zet_info_lz4c_at(d, at)) r.field("compression", "lz4");
}
