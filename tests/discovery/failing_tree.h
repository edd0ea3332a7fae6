/*
 * Passes device queries on to another tree, and answers two of them with no value while their flag
 * is set, so a test can switch a failure on and off under a running event source.
 */
#pragma once
// A real tree whose device sets can be made unreadable, for the failure paths that a folder
// on disk cannot produce on demand.

#include <atomic>
#include <memory>

#include "platform/device_tree.h"

namespace fixture {

class FailingTree : public platform::DeviceTree {
  public:
    explicit FailingTree(platform::DeviceTree& inner) : inner_(inner) {}

    // Atomic, so a test can flip them while another thread is querying.
    std::atomic<bool> failSerialPorts{false};
    std::atomic<bool> failFastboot{false};

    std::optional<std::vector<std::string>> HubPaths() override { return inner_.HubPaths(); }
    std::unique_ptr<platform::HubHandle> OpenHub(const std::string& path) override {
        return inner_.OpenHub(path);
    }
    // No value rather than an empty list: an empty list would say that the ports are gone.
    std::optional<std::vector<platform::DeviceNode>> SerialPorts() override {
        if (failSerialPorts)
            return std::nullopt;
        return inner_.SerialPorts();
    }
    std::optional<std::vector<platform::FastbootInterfaceNode>> FastbootInterfaces() override {
        if (failFastboot)
            return std::nullopt;
        return inner_.FastbootInterfaces();
    }
    std::optional<std::vector<platform::DeviceNode>> UsbDevices() override {
        return inner_.UsbDevices();
    }
    std::optional<std::vector<platform::DeviceNode>> Children(
        const platform::DeviceNode& device) override {
        return inner_.Children(device);
    }

  private:
    // Not owned, so the wrapped tree must outlive this one.
    platform::DeviceTree& inner_;
};

}  // namespace fixture
