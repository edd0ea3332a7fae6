// A download XML file as the setting dialog takes it (load, checksum, parse with its image
// lists and paths) and as varnek-xml stamps it.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "config/dld_xml_parser.h"
#include "config/xml_checksum_stamp.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::ScratchFolder() + "/load.xml";
    WriteFile(path, bytes);
    CDldXmlParser parser;
    parser.SetImageRoot(fuzz::ScratchFolder() + "/images");
    std::string error;
    if (parser.Load(path, error)) {
        parser.VerifyChecksum(error);
        parser.Parse(error);
    }
    RootTagLayout layout;
    LocateRootTag(bytes, layout, error);
    std::string stamped;
    std::uint32_t checksum = 0;
    if (StampChecksum(bytes, stamped, checksum, error)) {
        WriteFile(path, stamped);
        CDldXmlParser again;
        if (again.Load(path, error))
            again.VerifyChecksum(error);
    }
    return 0;
}
