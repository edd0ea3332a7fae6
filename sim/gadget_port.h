#pragma once
// One phone behind a USB gadget on one device controller of the running kernel (the dummy
// host/device controller pairs of dummy_hcd): a configfs gadget with one FunctionFS function
// whose bulk endpoints are relayed to a virtual phone's serial port (a pty) or bulk socket. The
// same kernel's host side then sees a real USB device: a qcserial ttyUSB for 05C6:9008, an
// interface reached through usbfs for fastboot. Needs root (configfs, mounts).
//
// Bind and Unbind are called from one thread; the relay runs on threads of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/station_options.h"

namespace sim {

// How a phone in a mode looks on the bus.
struct GadgetLook {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string manufacturer;
    std::string productName;
    std::string serial;
    std::uint8_t interfaceClass = 0xFF;
    std::uint8_t interfaceSubClass = 0xFF;
    std::uint8_t interfaceProtocol = 0xFF;
    std::string interfaceName;
};
GadgetLook LookOf(PhoneMode mode, const std::string& port);

// The FunctionFS descriptor and string blocks for one interface with a bulk IN endpoint (ep1)
// and a bulk OUT endpoint (ep2), full and high speed.
std::string FunctionFsDescriptors(const GadgetLook& look);
std::string FunctionFsStrings(const GadgetLook& look);

class GadgetPort {
  public:
    // name: the gadget's configfs and FunctionFS instance name; udc: the device controller
    // ("dummy_udc.0"); mountDir: where its FunctionFS is mounted.
    GadgetPort(std::string name, std::string udc, std::string mountDir);
    ~GadgetPort();  // unbinds and removes the gadget
    GadgetPort(const GadgetPort&) = delete;
    GadgetPort& operator=(const GadgetPort&) = delete;

    // Makes the configfs gadget and mounts its FunctionFS. False with the reason.
    bool Create(std::string* error);
    // Comes onto the bus in mode, relayed to the phone's pty (serial modes) or socket
    // (fastboot). Returns once the controller has the gadget. False with the reason.
    bool Bind(PhoneMode mode, const std::string& ttyPath, const std::string& socketPath,
              std::string* error);
    // Leaves the bus. drain: first lets the phone's last answer reach the host (a reset),
    // for at most drainMs; otherwise at once (an unplug).
    void Unbind(bool drain, std::uint32_t drainMs = 3000);
    bool Bound() const { return bound_; }
    PhoneMode Mode() const { return mode_; }
    const std::string& Udc() const { return udc_; }

  private:
    class Relay;
    bool WriteAttr(const std::string& relative, const std::string& value, std::string* error);
    void Remove();

    std::string name_;
    std::string udc_;
    std::string mountDir_;
    std::string gadgetDir_;
    bool created_ = false;
    bool mounted_ = false;
    bool bound_ = false;
    PhoneMode mode_ = PhoneMode::kEmpty;
    std::unique_ptr<Relay> relay_;
};

// Installs the signal handler that lets a relay thread's blocked endpoint call be cut short.
// Call once at program start, before any GadgetPort binds.
void InstallGadgetSignal();

}  // namespace sim
