// SPDX-License-Identifier: Apache-2.0
#include "support/test_token.h"

#include <regex>

#include "support/test_support.h"

namespace zt {

std::string token_kind_name(token_kind kind)
{
    switch (kind) {
    case token_kind::softhsm: return "softhsm";
    case token_kind::tpm: return "tpm";
    case token_kind::shared: return "shared";
    }
    // Reached only by a value outside the enumerators, as every named kind returns above.
    return "?";
}

std::string token_missing(token_kind kind)
{
    switch (kind) {
    case token_kind::softhsm: return softhsm_missing();
    case token_kind::tpm: return tpm_missing();
    case token_kind::shared: return p11kit_server_missing();
    }
    return "an unknown kind";
}

// Sets exactly one of tpm_ and softhsm_, so the other methods test tpm_ first and otherwise use
// softhsm_ without a null check.
test_token::test_token(token_kind kind, const std::string& dir, const std::string& label) : kind_(kind), dir_(dir)
{
    if (kind == token_kind::tpm) {
        tpm_ = std::make_unique<tpm_token>(dir, label);
        return;
    }
    softhsm_ = std::make_unique<softhsm_token>(dir, label);
    // When the SoftHSM2 token isn't ready, server_ stays null and ready() still answers false
    // through softhsm_.
    if (kind == token_kind::shared && softhsm_->ready()) server_ = std::make_unique<p11kit_server>(dir, *softhsm_);
}

// Members go in reverse order of declaration, so server_ ends before the softhsm_ token it was
// built on.
test_token::~test_token() = default;

std::string test_token::not_started() const { return tpm_ && !tpm_->started() ? tpm_->why() : std::string(); }

bool test_token::ready() const
{
    if (tpm_) return tpm_->ready();
    return softhsm_->ready() && (!server_ || server_->ready());
}

bool test_token::takes_bits(unsigned bits) const
{
    // An empty list counts as not read yet, so a run that printed nothing is repeated on the next
    // call.
    if (mechanisms_.empty()) {
        const std::vector<std::string> settings = env();
        std::string module;
        for (const std::string& s : settings)
            if (s.rfind("ZET_PKCS11_MODULE=", 0) == 0) module = s.substr(s.find('=') + 1);
        mechanisms_ = run_shell("pkcs11-tool --module " + shell_quote(module) + " --list-mechanisms", dir_, settings).out;
    }
    // "  RSA-X-509, keySize={1024,3072}, hw, ...": the bounds are bits (some modules give bytes).
    std::smatch m;
    if (!std::regex_search(mechanisms_, m, std::regex("RSA-X-509, keySize=\\{([0-9]+),([0-9]+)\\}"))) return false;
    unsigned low = unsigned(std::stoul(m[1].str())), high = unsigned(std::stoul(m[2].str()));
    // An upper bound under 512 is taken as bytes and both bounds are scaled: {128,256} becomes
    // 1024 to 2048 bits.
    if (high < 512) low *= 8, high *= 8;
    return bits >= low && bits <= high;
}

bool test_token::import_pem(const std::string& pem, const std::string& object, const std::string& id)
{
    // A shared token is filled on the key host, in the token behind the server.
    return tpm_ ? tpm_->import_pem(pem, object, id) : softhsm_->import_pem(pem, object, id);
}

std::string test_token::uri(const std::string& object) const
{
    return tpm_ ? tpm_->uri(object) : softhsm_->uri(object);
}

std::vector<std::string> test_token::env() const
{
    if (tpm_) return tpm_->env();
    // A shared token has softhsm_ set too, so server_ must be tested first or the program would
    // bypass the server.
    if (server_) return server_->env();
    return softhsm_->env();
}

}  // namespace zt
