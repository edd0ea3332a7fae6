#pragma once
// The virtual station: a device tree below a root folder with one root hub (and, if listed,
// further hubs) and the phones on its ports, each port served by a loop thread of its own.
//
// In-process use:
//   sim::StationOptions options;
//   options.root = dir; options.phones = "sahara,fastboot"; options.faults = {"2:fail=boot"};
//   sim::Station station;
//   std::string error = station.Start(options);   // returns once every phone is up
//   ... point VARNEK_DEVICE_ROOT at dir, run the host ...
//   station.WaitFor("1", [](const sim::PortStatus& s) { return s.mode == PhoneMode::kFastboot; },
//                   10000);
//   station.Stop();                                  // or let the destructor do it
// Phones use platform/clock for their delays: install a ScaledClock or ManualClock before
// Start to speed them up together with the host.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/phone.h"
#include "sim/station_options.h"

namespace sim {

class Station {
  public:
    Station();
    ~Station();  // stops the station
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Called on the loop thread with "up P MODE DEVNUM" and "down P REASON" as phones come
    // and go. Set before Start; it must not call back into the station.
    void SetEventHandler(std::function<void(const std::string&)> handler);

    // Builds DIR/sys and DIR/dev, plugs the listed phones and starts the loop. Returns once
    // every phone is on the bus: empty on success, else the reason (nothing is left behind).
    std::string Start(const StationOptions& options);

    // Takes the phone off the port at once. Empty on success, else the reason.
    std::string Unplug(const std::string& port);
    // Plugs a phone: mode is MODE or MODE:AFTER as in the phone list. faults: none given
    // means the port's faults from the options; a list of KIND[=VALUE] (or {"none"}) replaces
    // them. Returns once the phone is on the bus: empty, or the reason.
    std::string Plug(const std::string& port, const std::string& mode,
                     const std::vector<std::string>* faults = nullptr);
    // One command line as varnek-sim reads them ("unplug P", "plug P MODE [FAULT...]",
    // "quit"); returns the answer ("unplugged P", "plugged P MODE", "error: ..."). Sets *quit
    // for "quit".
    std::string RunCommand(const std::string& line, bool* quit);

    // Any thread. The ports that can hold a phone, and what each shows now.
    std::vector<std::string> Ports() const;
    PortStatus Status(const std::string& port) const;
    // Waits until ready(status of port) holds, or until timeoutMs pass on the phones' clock
    // or in real time, whichever comes first. Any thread but the loop's.
    bool WaitFor(const std::string& port, const std::function<bool(const PortStatus&)>& ready,
                 std::uint32_t timeoutMs) const;

    // DIR (absolute) and DIR/phones/<port>, where the phone on port keeps its records.
    std::string Root() const;
    std::string RecordFolder(const std::string& port) const;

    // Takes every phone off the bus, removes DIR/sys, the device nodes and sockets; the
    // records stay. Safe to call more than once.
    void Stop();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
