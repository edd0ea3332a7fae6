#pragma once
// One USB hub, opened for the length of one operation (one scan, one re-check, one lookup, one
// hub's ports) and then discarded. Each thread uses its own CUsbHub; nothing is shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/device_tree.h"

namespace discovery {

// What the hub says about itself.
struct UsbNodeInformation {
    int numberOfPorts = 0;
};

enum UsbConnectionStatus : int {
    kNoDeviceConnected = 0,
    kDeviceConnected = 1,
};

// What the hub says about one of its ports.
struct UsbNodeConnectionInformation {
    int connectionIndex = 0;  // the 1-based port asked about
    bool deviceIsHub = false;
    int connectionStatus = kNoDeviceConnected;
};

class CUsbHub {
  public:
    explicit CUsbHub(platform::DeviceTree& tree);
    virtual ~CUsbHub();
    CUsbHub(const CUsbHub&) = delete;
    CUsbHub& operator=(const CUsbHub&) = delete;

    // Opens the hub a path of DeviceTree::HubPaths() names. Asking again for the path already
    // held succeeds without opening anything, even when that earlier open failed: the queries
    // that follow then fail. Any other path closes the current hub first.
    bool OpenHub(const std::string& path);
    // Closes the hub and forgets its path.
    void Close();
    const std::string& Path() const { return path_; }

    // The hub's number of ports. False when the hub is not open or does not answer.
    bool GetNodeInformation(UsbNodeInformation& info);
    // Whether a device is attached to the 1-based port and whether it is a hub.
    bool GetConnectionInformation(int port, UsbNodeConnectionInformation& info);
    // The driver key index of the device attached to the port; -1 when nothing is attached or
    // any query fails.
    std::int32_t GetPortDriverIndex(int port);
    // The port's peer on the other bus of its USB 3 connector; nothing when it has none.
    std::optional<platform::HubPortPeer> GetPortPeer(int port);

  private:
    platform::DeviceTree& tree_;
    std::unique_ptr<platform::HubHandle> handle_;  // null while closed
    std::string path_;
};

}  // namespace discovery
