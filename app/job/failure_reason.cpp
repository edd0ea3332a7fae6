/*
 * Turns a job's result codes into one plain sentence for the operator. The phase's final code
 * picks the wording; the code a stage recorded earlier is consulted only for a bootloader failure,
 * where the final code alone is too coarse. The caller must therefore pass the stage code before
 * overwriting it with the final one. Free-text detail, when there is any, is appended last.
 */
#include "app/job/failure_reason.h"

#include "dload/result_code.h"

namespace {

// What a code an emergency stage records means for the operator.
const char* EmergencyStageWords(std::int32_t code) {
    // Codes without a case, such as the starting value the job sets before a stage records its
    // own, get the general words of the default.
    switch (code) {
        case kResultOpenSerialPortFail:
            return "the phone's serial port could not be opened";
        case kResultPortNotReady:
            return "the phone did not get ready to take the programmer";
        case kResultDownloadProgrammerFail:
            return "the phone did not take the programmer";
        case kResultRunProgrammerFail:
            return "the programmer did not start on the phone";
        case kResultHelloFail:
            return "the programmer did not answer the hello";
        case kResultGoFail:
            return "the phone did not start the programmer";
        case kResultSecurityModeFail:
            return "the programmer refused the security mode";
        case kResultPartitionFail:
            return "the phone refused the partition table";
        case kResultSbl1Fail:
        case kResultSbl2Fail:
        case kResultRpmFail:
        case kResultAppsblFail:
            return "the phone did not take a bootloader image";
        case kResultRebootFail:
            return "the phone did not take the reset after the download";
        case kResultRebootTimeout:
            return "the phone did not come back in fastboot mode after its reset";
        case kResultMidwayDownloadFail:
            return "the download broke off part way through";
        default:
            return "the emergency download stopped";
    }
}

}  // namespace

std::string FailureReason(std::int32_t finalCode, std::int32_t stageCode,
                          const std::string& detail) {
    std::string words;
    switch (finalCode) {
        case kResultDownloadSuccess:
            // Success gives an empty reason even when detail still holds words from an earlier
            // step.
            return {};
        case kResultPortNotReady:
            words =
                "the phone did not report ready on its port in time (is it in emergency "
                "download mode?)";
            break;
        case kResultLoadComponentFail:
            words = "the link to the phone could not be made";
            break;
        case kResultBootloaderFail:
            // The sequence's last status says how far it got, not why it stopped.
            words = EmergencyStageWords(stageCode);
            if (!detail.empty())
                words += " (last step: " + detail + ")";
            // Returns here because the detail is already in the brackets; the common ending would
            // append it again.
            return words;
        case kResultFastbootFail:
            // The job clears the stage words before this phase, so the detail cannot come from the
            // emergency phase.
            words = "the fastboot download failed";
            break;
        default:
            // A firehose download has a code per failure; its own words say the rest.
            words = finalCode >= kResultFirehoseConfigureFail && finalCode < kResultCodeCount
                        ? "the firehose download failed"
                        : "the job failed";
            break;
    }
    // For example, a failed component load with detail "cannot load the component X" gives "the
    // link to the phone could not be made: cannot load the component X".
    if (!detail.empty())
        words += ": " + detail;
    return words;
}
