// Whatever a fastboot phone answers (status packets of any bytes, short, long, INFO floods,
// time-outs, a vanished device): the host ends each step with a status and never overruns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fastboot/engine.h"
#include "fastboot/protocol.h"
#include "platform/clock.h"
#include "tests/fastboot/scripted_pipe.h"
#include "tests/fuzz/fuzz_input.h"

// Turns the input into a script of device replies before any host code runs, then drives one
// session through a size query, a variable read, a download and a flash command. The four steps
// share the session, its pipe and the manual clock, so what one step takes from the script decides
// what the next one meets.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    platform::ManualClock clock;
    auto pipe = std::make_shared<fastboot_test::PipeState>();
    pipe->clock = &clock;
    pipe->keepBytes = false;
    // Each round takes at least the kind byte, so the loop ends; 64 replies is the cap for long
    // inputs.
    while (!input.Empty() && pipe->replies.size() < 64) {
        const std::uint8_t kind = input.Byte();
        fastboot_test::Reply reply;
        // One byte gives 0 to 25500 ms in steps of 100, or 0 when the input has just run out.
        reply.advanceMs = input.Byte() * 100u;
        switch (kind % 8) {
            case 0:
                reply.status = platform::BulkStatus::kTimedOut;
                break;
            case 1:
                reply.status = platform::BulkStatus::kDeviceGone;
                break;
            case 2:
                reply.status = platform::BulkStatus::kOther;
                reply.error = 5;
                break;
            default:
                // Piece takes its length byte modulo 81: 80 gives the longest packet, 81 an empty
                // one.
                reply.bytes = input.Piece(80);
                break;
        }
        pipe->replies.push_back(std::move(reply));
    }
    fastboot::FastbootSession session(
        fastboot::OpenFastbootUsb(std::make_unique<fastboot_test::ScriptedPipe>(pipe), clock));
    fastboot::FastbootPlan plan;
    fastboot::QueryMaxDownloadSize(session, plan);
    fuzz::Check(plan.maxDownloadSize.load() >= -1);
    char response[257] = {};
    fastboot::FastbootGetVar(session, response, "%s", "product");
    // The array starts zeroed, so its last byte changes only if the call writes there.
    fuzz::Check(response[256] == '\0');
    std::vector<std::uint8_t> image(4096, 0x5a);
    fastboot::FastbootDownload(session, image.data(), static_cast<std::uint32_t>(image.size()));
    fastboot::FastbootCommand(session, "flash:boot");
    fuzz::Check(session.lastError.size() < fastboot::kLastErrorSize);
    return 0;
}
