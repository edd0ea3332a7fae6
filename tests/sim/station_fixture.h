#pragma once
// A station in the test process on a fresh folder, and the host-side steps that bring a
// phone's programmer up.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_side.h"
#include "sim/station.h"

namespace simtest {

class StationTest : public ::testing::Test {
  protected:
    std::string Start(const std::string& phones, std::vector<std::string> faults = {},
                      std::uint32_t rebootMs = 50, std::uint64_t maxDownload = 0x20000000) {
        sim::StationOptions options;
        options.root = dir_.path() + "/st";
        options.phones = phones;
        options.faults = std::move(faults);
        options.rebootMs = rebootMs;
        options.maxDownloadSize = maxDownload;
        options.clock = phonesClock_;
        return station_.Start(options);
    }
    std::string Root() const { return dir_.path() + "/st"; }
    std::string Tty(int k) const { return Root() + "/dev/ttyUSB" + std::to_string(k); }
    std::string Record(const std::string& port, const std::string& file) const {
        return Root() + "/phones/" + port + "/" + file;
    }
    std::string SocketOf(const std::string& port) const {
        return host::ReadFile(Root() + "/sys/bus/usb/devices/1-" + port + ":1.0/varnek_socket");
    }
    bool WaitMode(const std::string& port, sim::PhoneMode mode, unsigned minEnumerations = 1) {
        return station_.WaitFor(
            port,
            [&](const sim::PortStatus& s) {
                return s.mode == mode && s.enumerations >= minEnumerations;
            },
            5000);
    }

    ScratchFolder dir_{"vsimtest"};
    platform::Clock* phonesClock_ = nullptr;  // the phones' clock; null: the real one
    sim::Station station_;
};

// A signed-image style programmer: 40-byte header (image id, body length at offset 16), body.
host::Bytes Programmer(std::uint32_t imageId, std::size_t bodyLength, std::uint32_t seed = 1);

struct SaharaTranscript {
    bool helloOk = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;  // offset, length
    std::vector<std::uint32_t> ids;
    bool ended = false;
    std::uint32_t endStatus = 0xFFFFFFFF;
    bool doneAnswered = false;
};

// Plays the host's side of a Sahara transfer from the Hello to the Done answer.
// Reads the Hello (unless told it was taken by an earlier opener), answers it and serves the
// image up to the End of image transfer, then sends Done.
SaharaTranscript ServeSahara(host::Serial& port, const host::Bytes& image, bool readHello = true);

// Uploads a programmer through the DMSS boot ROM and starts it.
bool StartDmssProgrammer(host::Serial& port, std::uint32_t address = 0x00100000);

// How many entries a folder holds (0 when it cannot be read).
inline std::size_t CountEntries(const char* folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

}  // namespace simtest
