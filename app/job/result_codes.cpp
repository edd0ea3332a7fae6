/*
 * Turns a job's result code into its row text by using the code as an index into a fixed table.
 */
#include "app/job/result_codes.h"

namespace job {

namespace {

// A text's place is its code: "Download fastboot fail" stands at 18. Texts beyond kResultCodeCount
// do not compile, but too few would leave null pointers at the end.
constexpr const char* kTexts[kResultCodeCount] = {
    "Download Success",
    "Open Serial Port Fail",
    "Port isn't ready to download",
    "Can not load PcomVeltraHDLCPort.dll",
    "Download NPRG/MPRG fail",
    "Run NPRG/MPRG fail",
    "Do hello fail",
    "Do go fail",
    "Do security mode fail",
    "Download partition fail",
    "Download sbl1 fail",
    "Download sbl2 fail",
    "Download rpm fail",
    "Download appsbl fail",
    "Reboot Fail",
    "Reboot Timeout",
    "Midway Download Fail",
    "Download bootloader fail",
    "Download fastboot fail",
    "Load Fastboot command",
    "Total Download Count",
    "Firehose configure fail",
    "Firehose program fail",
    "Firehose patch fail",
    "Firehose storage info fail",
    "Firehose set bootable fail",
    "Firehose power reset fail",
    "Firehose phone does not answer",
    "Firehose phone lost",
    "Firehose image fail",
};

}  // namespace

const char* ResultCodeText(std::int32_t code) {
    // Gives an empty text, not null, so callers can build a string from the answer unchecked.
    if (code < 0 || code >= kResultCodeCount)
        return "";
    return kTexts[code];
}

}  // namespace job
