/*
 * Answers questions about one hub's ports through a handle that OpenHub takes from the device tree
 * and Close gives up. GetPortDriverIndex builds on GetConnectionInformation, then turns the port's
 * driver key into an index. With no handle, queries report failure, -1 or no peer.
 */
#include "discovery/usb_hub.h"

#include "discovery/driver_key.h"

namespace discovery {

namespace {
// The driver key name reply holds 504 bytes of UTF-16 text including its terminator.
constexpr std::size_t kMaxHubDriverKeyName = 251;
}  // namespace

CUsbHub::CUsbHub(platform::DeviceTree& tree) : tree_(tree) {}

CUsbHub::~CUsbHub() {
    Close();
}

bool CUsbHub::OpenHub(const std::string& path) {
    if (!path_.empty() && path_ == path)
        return true;
    Close();
    // Stored before the outcome is known, so a hub that fails to open is tried once, not again for
    // each of its ports.
    path_ = path;
    handle_ = tree_.OpenHub(path);
    return handle_ != nullptr;
}

void CUsbHub::Close() {
    handle_.reset();
    path_.clear();
}

bool CUsbHub::GetNodeInformation(UsbNodeInformation& info) {
    if (!handle_)
        return false;
    auto count = handle_->PortCount();
    if (!count)
        return false;
    info.numberOfPorts = *count;
    return true;
}

bool CUsbHub::GetConnectionInformation(int port, UsbNodeConnectionInformation& info) {
    // Reset first, so a failed query cannot leave the previous port's answer in info.
    info = UsbNodeConnectionInformation{};
    info.connectionIndex = port;
    if (!handle_)
        return false;
    auto status = handle_->PortStatus(port);
    if (!status)
        return false;
    info.connectionStatus = status->connected ? kDeviceConnected : kNoDeviceConnected;
    info.deviceIsHub = status->connected && status->isHub;
    return true;
}

std::int32_t CUsbHub::GetPortDriverIndex(int port) {
    UsbNodeConnectionInformation connection;
    if (!GetConnectionInformation(port, connection))
        return -1;
    if (connection.connectionStatus != kDeviceConnected)
        return -1;
    auto key = handle_->PortDriverKey(port);
    // 504 bytes are 252 UTF-16 units, one of them the terminator: 251 characters pass, 252 give
    // -1.
    if (!key || key->size() > kMaxHubDriverKeyName)
        return -1;
    return DriverKeyIndexOf(*key);
}

std::optional<platform::HubPortPeer> CUsbHub::GetPortPeer(int port) {
    if (!handle_)
        return std::nullopt;
    return handle_->PortPeer(port);
}

}  // namespace discovery
