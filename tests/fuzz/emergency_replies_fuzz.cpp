// Whatever a phone in emergency download mode answers the host (DMSS and streaming replies of
// any bytes, Sahara packets, silence, refused writes): each request ends with a verdict and a
// reply that fits its buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dload/dloader.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "tests/dload/dloader_fake_port.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    platform::ManualClock clock;
    FakePort port;
    port.clock = &clock;
    while (!input.Empty() && port.replies.size() < 128) {
        const std::uint8_t kind = input.Byte();
        if (kind % 8 == 0) {
            port.Silence();
        } else if (kind % 8 == 1) {
            port.writes.push_back(false);
        } else {
            const std::string piece = input.Piece(255);
            port.replies.emplace_back(Bytes(piece.begin(), piece.end()));
        }
    }
    logs::CDownloadLog log;  // never opened: lines go nowhere
    CDloader loader(log);
    loader.UseClock(clock);
    loader.SetPort(&port);
    const std::vector<unsigned char> block(1500, 0xA5);
    loader.Hello(5, 1, 0);
    loader.SecurityMode();
    loader.PartitionTable(block.data(), 600);
    loader.OpenMultiImage(block.data(), 10);
    loader.StreamWrite(0x1000, block.data(), static_cast<unsigned>(block.size()));
    loader.CloseImage();
    loader.ParameterRequest();
    loader.Write32(0x2000, block.data(), 1017);
    loader.Go(0x2000);
    loader.SaharaGo();
    loader.ChangeMode();
    loader.CheckMode();
    loader.Reset();
    fuzz::Check(loader.ReplyLength() <= 4096);
    return 0;
}
