#pragma once
// One phone on one hub port: how it shows in the device tree in each mode, its serial port
// (a pty) or bulk pipe (a Unix seqpacket socket), the protocol engines of the mode, the
// answers it owes the host, and its reboots. Runs on the one loop thread of the station that
// serves its port.

#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hdlcport/framing.h"
#include "sim/flash_storage.h"
#include "sim/phone_link.h"
#include "sim/unique_fd.h"

namespace sim {

class UsbTree;
class SaharaRom;
class DmssRom;
class StreamingProgrammer;
class FastbootBootloader;
class FirehoseRom;
class FirehoseProgrammer;
class Phone;

// Where a phone sits: its port path and the number k of the ttyUSBk its serial port gets.
struct PortSlot {
    std::string id;
    int ttyIndex = 0;
};

// What the port shows now.
struct PortStatus {
    bool plugged = false;                // a phone sits on the port (on the bus or rebooting)
    PhoneMode mode = PhoneMode::kEmpty;  // the mode it shows; empty while off the bus
    int devnum = -1;
    unsigned enumerations = 0;  // how often a phone came onto the bus here
    std::string ttyPath;        // DIR/dev/ttyUSBk in the serial modes
    std::string socketPath;     // the bulk socket in fastboot mode
};

// The station services a phone uses.
class PhoneHost {
  public:
    virtual ~PhoneHost() = default;
    virtual UsbTree& Tree() = 0;
    virtual const StationOptions& Options() const = 0;
    // Reports each open and close of the pty slave at path to phone->OnHostOpen() and
    // OnHostClose(); the watch id or -1.
    virtual int WatchOpens(const std::string& path, Phone* phone) = 0;
    virtual void Unwatch(int watch) = 0;
    virtual std::string SocketPath(const std::string& port, int devnum) = 0;
    virtual void Publish(const std::string& port, const PortStatus& status,
                         const std::string& event) = 0;
    // Scratch space for one read, shared by the phones of one loop thread.
    virtual std::span<std::uint8_t> ReadBuffer() = 0;
};

class Phone : public PhoneLink {
  public:
    Phone(PhoneHost& host, PortSlot slot, PhoneSetup setup, Faults faults, PhoneRecord& record);
    ~Phone() override;

    // Comes onto the bus in its first mode.
    bool Plug(std::string* error);
    // Leaves the bus for good.
    void Unplug(const std::string& reason);
    // Gone by itself (an unplug fault): the station frees it.
    bool Vanished() const { return vanished_; }

    // The descriptors to watch, with the events wanted; tags are handed back to OnReady.
    void CollectPoll(std::vector<pollfd>& fds, std::vector<std::pair<Phone*, int>>& tags);
    void OnReady(int tag, short revents);
    // The host opened or closed the pty slave (each open and close is reported).
    void OnHostOpen();
    void OnHostClose();
    // Milliseconds until the phone has something to do, or -1.
    int TimeoutMs() const;
    void OnTimer();

    // PhoneLink
    void Send(std::vector<std::uint8_t> bytes) override;
    void Note(const std::string& text) override;
    PhoneRecord& Record() override { return record_; }
    void Reboot(PhoneMode next) override;

  private:
    enum class State { kOnBus, kRebooting, kGone };
    enum class Stage { kSahara, kFramed, kIdle, kFastboot, kFirehoseRom, kFirehose };
    enum Tag { kMaster, kListen, kConnection };

    bool Enumerate(PhoneMode mode, std::string* error);
    void Depart(const std::string& reason);
    void Publish(const std::string& event);
    void Flush();
    void MaybeLeave();
    bool HostHasRead();
    std::size_t Allow(std::size_t length);
    void Vanish();
    // True once the stall fault's bytes have come: the phone takes no more.
    bool Stalled();
    void ReadSerial();
    void FeedSerial(const std::uint8_t* data, std::size_t length);
    void Accept();
    void ReadConnection(short revents);
    void CloseConnection(const std::string& why);
    // The bulk interface is a socket (fastboot, or an emergency device with no tty).
    bool OnSocket() const { return stage_ == Stage::kFastboot || socketLink_; }
    void StartHello();
    // Answers now come from the boot ROM (Sahara or DMSS), not from a programmer it started.
    bool InBootRom() const;

    PhoneHost& host_;
    PortSlot slot_;
    PhoneSetup setup_;
    Faults faults_;
    PhoneRecord& record_;

    State state_ = State::kGone;
    PhoneMode mode_ = PhoneMode::kEmpty;
    PortStatus status_;
    int devnum_ = -1;
    int bus_ = 1;  // 2 while on the SuperSpeed side of its USB 3 connector
    std::string ttyName_;

    UniqueFd master_;
    UniqueFd slave_;  // held so host closes never hang the pty up and stale bytes can be flushed
    int watch_ = -1;
    int hostOpens_ = 0;  // the host's open descriptors of the slave, when watched

    UniqueFd listen_;
    UniqueFd connection_;
    std::string socketPath_;

    Stage stage_ = Stage::kIdle;
    std::unique_ptr<SaharaRom> sahara_;
    std::unique_ptr<DmssRom> dmss_;
    std::unique_ptr<StreamingProgrammer> programmer_;
    std::unique_ptr<FastbootBootloader> bootloader_;
    std::unique_ptr<FirehoseRom> firehoseRom_;
    std::unique_ptr<FirehoseProgrammer> firehose_;
    FlashStorage storage_;
    bool storageOpen_ = false;
    bool socketLink_ = false;
    FrameHandler* handler_ = nullptr;
    hdlc::Deframer deframer_{8192};
    std::size_t badCrcSeen_ = 0;
    std::size_t oversizeSeen_ = 0;

    struct Outgoing {
        std::uint32_t due;
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
    };
    std::deque<Outgoing> out_;
    std::size_t queued_ = 0;
    std::uint32_t lastDue_ = 0;
    bool wantWrite_ = false;
    bool dropping_ = false;  // answers are being dropped because the host does not read

    std::optional<std::uint32_t> helloDueReal_;
    bool leaving_ = false;
    bool lastAnswerSeen_ = false;  // the last answer before leaving was seen at the host's side
    PhoneMode rebootTo_ = PhoneMode::kFastboot;
    std::uint32_t leaveDeadlineReal_ = 0;
    std::uint32_t returnDue_ = 0;

    std::uint64_t received_ = 0;
    bool vanished_ = false;
    bool stallNoted_ = false;
};

}  // namespace sim
