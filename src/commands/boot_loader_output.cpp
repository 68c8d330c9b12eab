// SPDX-License-Identifier: Apache-2.0
#include "commands/key_sources.h"
#include "commands/boot_loader_output.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "format/boot_errors.h"
#include "format/boot_loader_artefact.h"
#include "format/boot_loader_check.h"
#include "format/key_file.h"
#include "format/key_package.h"
#include "format/upgrade_signature.h"
#include "format/signed_stage.h"
#include "keys/keys_errors.h"
#include "keys/output_proof.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/run_inputs.h"
#include "util/test_hooks.h"
#include "verify/verify_errors.h"

namespace {

using boot_image::stage_names;

constexpr size_t key_file_limit = 1 << 20;  // far beyond every key file form; a key package is 6976 bytes

// The proof of a signed boot loader before it is committed: the check of --sigchk with the
// package's AES key and root-key hash, its lines not printed, over the very bytes that were
// written: the image and its upgrade signature behind it, which the check decrypts in place. The
// upgrade signature is opened against `image_digest`, the digest it was made over from these bytes.
int boot_loader_proof(std::span<uint8_t> written, const uint8_t* image_digest, const zet_key_package& key, int code,
                      const std::string& output)
{
    ZET_TEST_HOOK(zet_output_fault::damage(written));
    zet_package_artefact_keys keys;
    if (zet_package_artefact_keys_make(key.bytes, keys) != 0)
        return zet_output_unproven(code, "the key package gives no key to check it with", output);
    keys.keys.image_digest = image_digest;
    zet_artefact_result result;
    if (int ret = zet_boot_loader_check_in_place(written, keys.keys, result, zet_reporter::quiet()))
        return zet_output_unproven(
            code, std::string("the ") + result.failed_part() + " check fails with code " + std::to_string(ret), output);
    return 0;
}

}  // namespace

int zet_boot_image_write(const std::string& output, zet_boot_image& made, const std::vector<uint8_t>* usb_bl2,
                         zet_key_package* key, zet_fill_source& fill, std::span<const char* const> inputs,
                         int proof_code)
{
    std::string names[4] = {output};
    const char* const suffixes[3] = {".usb.bl2", ".usb.tpl", ".sd.bin"};
    for (int i = 0; i < 3; ++i)
        if (int ret = zet_make_name(names[i + 1], "%s%s", output.c_str(), suffixes[i])) return ret;
    // None of the four may replace an input.
    for (const std::string& name : names)
        for (const char* in : inputs)
            if (int ret = zet_check_output_not_input(name.c_str(), in)) return ret;

    zet_boot_side_files side;
    zet_boot_side_files_make(made.image, made.usb_appended ? usb_bl2 : nullptr, fill, side);
    // An image that should carry an upgrade signature and does not is a failure, not a result.
    uint8_t upgrade[upgrade_sig_blk::size];
    uint8_t image_digest[32];
    if (key) {
        if (int ret = zet_upgrade_sig_block(*key, zet_bulk_source(made.image), fill, upgrade, output.c_str(), image_digest))
            return ret;
    }

    zet_output_file files[4];
    const std::vector<uint8_t>* contents[4] = {&made.image, &side.usb_bl2, &side.usb_tpl, &side.sd_bin};
    for (int i = 0; i < 4; ++i) {
        if (int ret = files[i].open(names[i], zet_output_mode::normal, i == 0 ? ZET_E_BOOTMK_OUTPUT_CREATE : ZET_E_UBOOT_CREATE,
                                    i == 0 ? ZET_E_BOOTMK_WRITE : ZET_E_UBOOT_WRITE))
            return ret;
        if (int ret = files[i].write(contents[i]->data(), contents[i]->size())) return ret;
        if (i == 0 && key) {
            if (int ret = files[0].write(upgrade, sizeof upgrade)) return ret;
        }
    }
    // What was written is proven before anything is committed, while the disk writes it; the image
    // is not needed after it.
    for (auto& f : files)
        if (int ret = f.start_writeback()) return ret;
    if (key && proof_code) {
        made.image.insert(made.image.end(), upgrade, upgrade + sizeof upgrade);
        if (int ret = boot_loader_proof(made.image, image_digest, *key, proof_code, output)) return ret;
    }
    // The image goes last: a new image under its name means its side files are new as well.
    return zet_commit_outputs({&files[1], &files[2], &files[3], &files[0]});
}

int zet_boot_make_files(const char* const path[bootmk_slot::count], const zet_reporter& reporter)
{
    zet_fill_source& fill = zet_run_fill_source();
    const char* bl2_path = path[bootmk_slot::bl2];
    if (!bl2_path) return zet_fail_what(ZET_E_BOOTMK_NO_BL2, "no --bl2 given");
    if (!zet_file_exists(bl2_path)) return zet_fail(ZET_E_BOOTMK_NO_BL2, bl2_path, ENOENT);

    // Key mode is asked for by naming a key package; one that is not there, does not load or is no
    // package must not quietly give an unsigned image that a build would ship as signed.
    zet_key_package package;
    const char* key_path = path[bootmk_slot::userkey];
    static const char* const not_an_rsa_key =
        "not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any form this program reads "
        "(give the key package of --keybnd)";
    if (key_path) {
        if (!zet_file_exists(key_path)) {
            reporter.say("zet log : error! key package [%s] does not exist!\n", key_path);
            return zet_fail(ZET_E_BOOTMK_KEY_MISSING, key_path, ENOENT);
        }
        if (int ret = zet_read_file(key_path, package.bytes, key_file_limit, ZET_E_BOOTMK_KEY_READ)) return ret;
        if (int ret = package.user_key.load(package.bytes)) {
            if (zet_is_key_holder_failure(ret)) return ret;
            reporter.say("zet log : error! key package [%s] holds no RSA key!\n", key_path);
            return zet_fail_what(ZET_E_BOOTMK_KEY_LOAD, not_an_rsa_key, key_path);
        }
        const size_t len = package.user_key.length();
        // The text key reader takes any file that is no binary form, and a file without a modulus in
        // it (a PEM file, a cut package, anything else) comes out as a key of no length at all.
        if (len == 0) return zet_fail_what(ZET_E_BOOTMK_KEY_LENGTH, not_an_rsa_key, key_path);
        if (len != 128 && len != 256 && len != 512)
            return zet_fail_what(ZET_E_BOOTMK_KEY_LENGTH,
                                 "no RSA key of 1024, 2048 or 4096 bits: a key of " + std::to_string(len) + " bytes",
                                 key_path);
        // The AES key and the upgrade signature both need a whole package.
        if (package.bytes.size() != key_package::size) {
            reporter.say("zet log : error! [%s] is not a key package of %zu bytes!\n", key_path, key_package::size);
            return zet_boot_fail_size(ZET_E_BOOTMK_KEY_PACKAGE, "not a key package", key_package::size,
                                      package.bytes.size(), false, key_path);
        }
        if (int ret = zet_key_package_verify(package, key_path)) return ret;
        if (int ret = zet_key_require_raw(package.user_key, "the boot loader's upgrade signature")) return ret;
    }

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[bootmk_slot::output], bl2_path, key_path ? ".encrypt" : ".pkg"))
        return ret;
    std::vector<const char*> inputs;
    for (int s = 0; s < bootmk_slot::count; ++s)
        if (s != bootmk_slot::output && path[s]) inputs.push_back(path[s]);

    zet_boot_make_request req;
    req.key = key_path ? &package : nullptr;
    std::vector<uint8_t> bl2;
    if (int ret = zet_read_file(bl2_path, bl2, boot_image::max_size, ZET_E_BOOTMK_BL2_SHORT)) return ret;
    req.bl2 = bl2;

    std::vector<uint8_t> ddr[bootmk_slot::ddrfw9 - bootmk_slot::ddrfw0 + 1];
    for (int s = bootmk_slot::ddrfw0; s <= bootmk_slot::ddrfw9; ++s) {
        if (!zet_file_exists(path[s])) continue;
        std::vector<uint8_t>& file = ddr[s - bootmk_slot::ddrfw0];
        if (int ret = zet_read_file(path[s], file, boot_image::max_size, ZET_E_BOOTMK_DDR_OPEN)) {
            reporter.say("zet log : error! DDR firmware file [%s] cannot be read!\n", path[s]);
            return ret;
        }
        req.ddr_files.push_back(file);
        req.ddr_names.push_back(path[s]);
    }
    std::vector<uint8_t> stages[boot_image::stages];
    for (int n = 0; n < boot_image::stages; ++n) {
        const char* p = path[bootmk_slot::bl30 + n];
        if (!zet_file_exists(p)) continue;
        // A stage that is there but cannot be read must not be left out: the stages behind it would
        // take its table slot.
        if (int ret = zet_read_file(p, stages[n], boot_image::max_size, ZET_E_BOOTMK_STAGE_OPEN)) {
            reporter.say("zet log : error! %s image [%s] cannot be read!\n", stage_names[n], p);
            return ret;
        }
        req.stages[n] = &stages[n];
        req.stage_names[n] = p;
    }
    std::vector<uint8_t> usb;
    const char* usb_path = path[bootmk_slot::bl2usb];
    const long long usb_size = zet_file_size(usb_path);
    // A USB BL2 too long for its appendix is refused rather than left out of the image.
    if (!key_path && usb_size > (long long)bl2u_record::max_plain)
        return zet_fail_what(ZET_E_BOOTMK_USB_TOO_LONG,
                             "a USB BL2 too long for the appendix: expected at most " +
                                 std::to_string(bl2u_record::max_plain) + " bytes, found " + std::to_string(usb_size),
                             usb_path);
    if (!key_path && usb_size >= 0) {
        if (int ret = zet_read_file(usb_path, usb, bl2u_record::max_plain, ZET_E_BOOTMK_USB_READ)) return ret;
        req.usb_bl2 = &usb;
    }

    zet_boot_image made;
    if (int ret = zet_boot_make(req, fill, made, reporter)) {
        // The core says what was wrong with the BL2 area; the file it came from is known here.
        if ((ret == ZET_E_BOOTMK_BL2_SHORT || ret == ZET_E_BOOTMK_BL2_TOO_LONG || ret == ZET_E_BOOTMK_BL2_FORM ||
             (ret == ZET_E_BOOTMK_INPUT_DIGEST && zet_failure().path.empty())) &&
            zet_failure().code == ret)
            return zet_fail_what(ret, zet_failure().what, bl2_path);
        return ret;
    }
    return zet_boot_image_write(out_name, made, req.usb_bl2, req.key, fill, inputs, ZET_E_BOOTMK_UNPROVEN);
}

int zet_boot_sign_files(const char* const path[bootsig_slot::count], const zet_reporter& reporter)
{
    const char* package_path = path[bootsig_slot::zetuserkey];
    const char* input = path[bootsig_slot::input];
    // Without a package the command fails with the package check's code: scripts that read the
    // codes of earlier releases see the same number.
    if (!package_path) return zet_fail_what(ZET_E_PACKAGE_CHECK_MISSING, "no --zetuserkey given");
    if (!input) return zet_fail_what(ZET_E_BOOTSIG_INPUT, "no --input given");
    // Loaded once: every step signs with this package's key.
    zet_fill_source& fill = zet_run_fill_source();
    zet_key_package pkg;
    if (int ret = zet_key_package_load(package_path, pkg, ZET_E_BOOTSIG_PACKAGE, fill)) return ret;
    if (int ret = zet_key_require_raw(pkg.user_key, "the boot loader's upgrade signature")) return ret;

    const long long size = zet_file_size(input);
    if (size < 0) return zet_fail(ZET_E_BOOTSIG_INPUT, input, errno);
    if (size > boot_image::max_size)
        return zet_fail_what(ZET_E_BOOTSIG_TOO_LARGE, "the source image is 2 GiB or larger", input);

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[bootsig_slot::output], input, ".encrypt")) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), input)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), package_path)) return ret;

    std::vector<uint8_t> src;
    if (int ret = zet_read_file(input, src, boot_image::max_size, ZET_E_BOOTSIG_READ)) return ret;
    zet_boot_image made;
    if (int ret = zet_boot_sign(src, pkg, input, fill, made, reporter)) return ret;
    const char* const inputs[] = {input, package_path};
    return zet_boot_image_write(out_name, made, nullptr, &pkg, fill, inputs, ZET_E_BOOTSIG_UNPROVEN);
}
