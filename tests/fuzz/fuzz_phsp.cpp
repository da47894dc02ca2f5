// Fuzz target: an IAEA phase space, header and records.  The input is the
// header text, the separator line "@@RECORDS@@" and the record bytes; without
// the separator the whole input is the header and the record file is empty.
#include <cmath>

#include "fuzz_common.h"
#include "sources/sources.h"

namespace {
std::string gStem;
const char kSeparator[] = "\n@@RECORDS@@\n";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installHooks();
    gStem = fuzz::scratchFolder() + "beam";
    fuzz::setItems(fuzz::dataFolder(), "", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find(kSeparator);
    const std::string header = cut == std::string::npos ? input : input.substr(0, cut);
    const std::string records = cut == std::string::npos ? "" : input.substr(cut + sizeof kSeparator - 1);
    fuzz::writeFile(gStem + ".IAEAheader", reinterpret_cast<const uint8_t*>(header.data()), header.size());
    fuzz::writeFile(gStem + ".IAEAphsp", reinterpret_cast<const uint8_t*>(records.data()), records.size());

    PhspFile file{};
    try {
        readPhspFile(file, (gStem + ".IAEAheader").c_str());
        const uint64_t n = phspParticleCount(file);
        const int32_t length = file.header.recordLength;
        FUZZ_CHECK(length >= 5 && n * static_cast<uint64_t>(length) <= file.records.size());
        for (uint64_t k = 0; k < n; ++k) {
            PhspRecord r{};
            decodePhspRecord(file, file.records.data() + k * length, r);
            FUZZ_CHECK(r.type >= 1 && r.type <= 5);
            FUZZ_CHECK(!(r.energy < 0));
            const double q = r.u * r.u + r.v * r.v + r.w * r.w;
            // A stored direction comes back of unit length (or as NaN that the source refuses).
            if (file.header.storedW && std::isfinite(q)) FUZZ_CHECK(std::fabs(q - 1.0) < 1e-5);
        }
    } catch (const fuzz::Failure& f) {
        fuzz::expectIdentifier(f, {"Tessul:phsp:"});
    }
    freePhspFile(file);
    return 0;
}
