/*
 * A write by the host reaches Take, which treats it as payload while dataLeft is above zero and as
 * a command otherwise. Answers go onto the reply queue of the shared PipeState, where the pipe's
 * next read finds them. A download fills pending, and a flash that is not refused copies it into
 * received.
 */
#pragma once
// A scripted fastboot bootloader behind a ScriptedPipe: answers getvar, download and flash the
// way the tests need, and keeps what each partition received.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scripted_pipe.h"

namespace fastboot_test {

struct MiniPhone {
    explicit MiniPhone(std::shared_ptr<PipeState> pipeState) : state(std::move(pipeState)) {
        state->keepBytes = false;
        // The callback holds this, so the object must stay at its address for as long as writes go
        // through state. A write with an entry in writeOutcomes does not reach it.
        state->onWrite = [this](const std::uint8_t* data, std::size_t n) {
            Take(data, n);
            return n;
        };
    }

    void Take(const std::uint8_t* data, std::size_t n) {
        if (dataLeft > 0) {
            std::size_t take = std::min<std::size_t>(n, dataLeft);
            if (keepData)
                pending.append(reinterpret_cast<const char*>(data), take);
            dataLeft -= take;
            if (dataLeft == 0)
                Say("OKAY");
            return;
        }
        std::string command(reinterpret_cast<const char*>(data), n);
        commands.push_back(command);
        if (command == "getvar:max-download-size") {
            Say(maxDownloadSizeReply);
        } else if (command.rfind("download:", 0) == 0) {
            // "download:00001000" gives 4096 here and is answered with DATA00001000; the OKAY
            // follows once that many bytes have arrived.
            dataLeft = std::strtoull(command.c_str() + 9, nullptr, 16);
            pending.clear();
            char reply[32];
            std::snprintf(reply, sizeof(reply), "DATA%08llx", dataLeft);
            Say(reply);
        } else if (command.rfind("flash:", 0) == 0) {
            std::string partition = command.substr(6);
            if (failFlash.count(partition) != 0) {
                Say("FAILflash of " + partition + " refused");
                return;
            }
            received[partition].push_back(pending);
            Say("OKAY");
        } else {
            Say("FAILunknown command");
        }
    }

    void Say(const std::string& packet) { state->replies.push_back(Packet(packet)); }

    std::shared_ptr<PipeState> state;
    std::string maxDownloadSizeReply = "OKAY0";
    std::set<std::string> failFlash;
    bool keepData = true;
    unsigned long long dataLeft = 0;
    std::string pending;
    std::vector<std::string> commands;
    std::map<std::string, std::vector<std::string>> received;  // payloads per flash
};

}  // namespace fastboot_test
