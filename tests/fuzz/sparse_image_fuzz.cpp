// Any file as a fastboot image larger than the phone's limit: checked, split into sparse parts
// and sent to a phone, or refused with the sparse texts; never a crash, an overflow or a
// part over the limit.

#include <sparse/sparse.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "fastboot/engine.h"
#include "imagefile/sparse_header.h"
#include "tests/fastboot/mini_phone.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct NullView : fastboot::FastbootRunView {
    void LogLine(const std::string&) override {}
    void ShowStatus(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    // A limit from 64 KiB up: smaller ones only cut the same work into more parts.
    const std::uint32_t limit = 65536u + (input.Number() % (4u << 20));
    const std::string bytes = input.Rest();
    imagefile::CheckSparseBytes(bytes.data(), bytes.size());

    const std::string path = fuzz::ScratchFolder() + "/image.img";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    auto pipe = std::make_shared<fastboot_test::PipeState>();
    fastboot_test::MiniPhone phone(pipe);
    phone.keepData = false;
    phone.maxDownloadSizeReply = "OKAY" + std::to_string(limit);
    fastboot::FastbootSession session(fastboot::OpenFastbootUsb(
        std::make_unique<fastboot_test::ScriptedPipe>(pipe), platform::SystemClock()));
    fastboot::FastbootPlan plan;
    std::string error;
    if (fastboot::PrepareFastbootImage(session, plan, "system", path, &error) == 1) {
        for (const auto& action : plan.queue) {
            if (action->kind == fastboot::FastbootActionKind::kSparseDownload)
                fuzz::Check(sparse_file_len(action->sparse.get(), true, false) <= limit);
        }
        NullView view;
        fastboot::ExecuteFastbootActions(session, plan.queue, view);
    }
    return 0;
}
