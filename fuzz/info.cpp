// --info's recognition and checks on a fuzzed file held in memory, printed both ways. First byte:
// bit 0 set = with the keys of the RSA-1024 package (as --zetuserkey gives them), else none; the
// rest is the file. Every kind is told from the bytes alone, so every offset, length and count any
// family reads is fuzzed. Nothing is written.
#include <vector>

#include "fuzz_support.h"
#include "info/info_kinds.h"
#include "keys/key_record.h"
#include "keys/signer.h"
#include "verify/artefact_check.h"

namespace {

struct package_keys {
    std::vector<uint8_t> file = zet_fuzz::read_bytes(zet_fuzz::fixture("packages/rsa1024.pkg"));
    zet_package_artefact_keys made;
    zet_info_keys keys;

    package_keys()
    {
        if (zet_package_artefact_keys_make(file, made) != 0) zet_fuzz::finding("the package fixture does not load");
        keys.package = file;
        keys.keymax = made.keys.keymax;
        keys.user_key = made.keys.user_key;
        keys.aes = made.keys.aes;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const package_keys k;
    if (size == 0) return 0;
    const zet_info_keys keys = (data[0] & 1) ? k.keys : zet_info_keys{};
    const std::vector<uint8_t> file(data + 1, data + size);
    zet_info_report report;
    report.file = "input";
    report.size = file.size();
    zet_info_recognise(file, keys, report);
    const std::string json = zet_info_json(report), text = zet_info_text(report);
    if (json.empty() || json.front() != '{' || json.find('\n') != json.size() - 1)
        zet_fuzz::finding("the JSON report is not one object on one line");
    if (text.empty()) zet_fuzz::finding("the text report is empty");
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("--info left a file behind");
    return 0;
}
