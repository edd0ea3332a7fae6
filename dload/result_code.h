#pragma once
// The result codes of a download job. A failing stage records its own code in its position;
// the job then replaces it by the code of the phase (2, 3, 17 or 18, or 21-29 for a firehose
// download), or 0 on success.
// The texts shown for them belong to the job (app/job/result_codes.h).

#include <cstdint>

enum ResultCode : std::int32_t {
    kResultDownloadSuccess = 0,
    kResultOpenSerialPortFail = 1,
    kResultPortNotReady = 2,
    kResultLoadComponentFail = 3,
    kResultDownloadProgrammerFail = 4,
    kResultRunProgrammerFail = 5,
    kResultHelloFail = 6,
    kResultGoFail = 7,
    kResultSecurityModeFail = 8,
    kResultPartitionFail = 9,
    kResultSbl1Fail = 10,
    kResultSbl2Fail = 11,
    kResultRpmFail = 12,
    kResultAppsblFail = 13,
    kResultRebootFail = 14,
    kResultRebootTimeout = 15,
    kResultMidwayDownloadFail = 16,
    kResultBootloaderFail = 17,
    kResultFastbootFail = 18,
    kResultLoadFastbootCommand = 19,
    kResultTotalDownloadCount = 20,
    // A firehose download ends with one of these instead of 17, so each refusal and each
    // fault of the XML flash protocol has its own.
    kResultFirehoseConfigureFail = 21,
    kResultFirehoseProgramFail = 22,
    kResultFirehosePatchFail = 23,
    kResultFirehoseStorageInfoFail = 24,
    kResultFirehoseBootableFail = 25,
    kResultFirehoseResetFail = 26,
    kResultFirehoseNoAnswer = 27,
    kResultFirehosePhoneLost = 28,
    kResultFirehoseImageFail = 29,
};

inline constexpr int kResultCodeCount = 30;
