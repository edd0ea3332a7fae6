// The shipped device rules: what udev accepts, and what each kind of device gets from them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "app/doctor/udev_rules.h"

namespace {

// The build supplies the source folder as a string literal, so the rules are read from the source
// tree and not from an installed copy.
const char* const kRules = VARNEK_SOURCE_DIR "/packaging/udev/70-varnek.rules";

// A file that cannot be read gives empty text, which could pass as rules without errors. The check
// on the text makes that a failure here.
doctor::UdevRulesFile Shipped() {
    std::ifstream in(kRules);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << kRules;
    return doctor::ParseUdevRules(s.str());
}

TEST(ShippedRules, EveryLineIsValid) {
    auto file = Shipped();
    for (const std::string& e : file.errors)
        ADD_FAILURE() << e;
    EXPECT_GE(file.rules.size(), 4u);
}

TEST(ShippedRules, PhonesGetAccessAndStayAwakeAndOthersAreLeftAlone) {
    auto file = Shipped();
    // The interface list holds one code between each pair of colons. ff4203 and ff4201 differ only
    // in the last digit, so a rule matching too short a prefix would let adb through.
    auto fastbootWith = [](const char* vendor, const char* interfaces) {
        auto ev = doctor::FastbootDeviceEvent(vendor, "0001");
        ev.env["ID_USB_INTERFACES"] = interfaces;
        return ev;
    };
    auto other = [](const char* vendor, const char* product) {
        auto ev = doctor::EmergencyDeviceEvent();
        ev.chain.front().attrs["idVendor"] = vendor;
        ev.chain.front().attrs["idProduct"] = product;
        return ev;
    };
    // A tty event carries the product id further up its chain, at index 3, so a rule has to look
    // at the parents to tell the modes apart.
    auto ttyOf = [](const char* product) {
        auto ev = doctor::EmergencyTtyEvent();
        ev.chain[3].attrs["idProduct"] = product;
        return ev;
    };
    // This event and the next keep the attributes of a matching device and change only the action
    // or the device type, so nothing but those can hold the rules back.
    auto removal = doctor::EmergencyTtyEvent();
    removal.action = "remove";
    auto interfaceEvent = doctor::FastbootDeviceEvent();
    interfaceEvent.env["DEVTYPE"] = "usb_interface";

    struct Case {
        const char* name;
        doctor::UdevEvent event;
        bool access;
        bool ignoredByModemManager;
        bool keptAwake;
    } cases[] = {
        {"fastboot, Google ids", doctor::FastbootDeviceEvent("18d1", "d00d"), true, false, true},
        // Any vendor: matched by the interface, not by a list of vendors.
        {"fastboot, unknown vendor", fastbootWith("2717", ":ff4203:"), true, false, true},
        {"fastboot among other interfaces", fastbootWith("22d9", ":080650:ff4203:0a0000:"), true,
         false, true},
        {"adb is not fastboot", fastbootWith("18d1", ":ff4201:"), false, false, false},
        {"fastboot's interface event", interfaceEvent, false, false, false},
        {"emergency download device", doctor::EmergencyDeviceEvent(), true, true, true},
        {"emergency download tty", doctor::EmergencyTtyEvent(), true, true, false},
        {"diagnostic mode tty of the same vendor", ttyOf("9025"), false, false, false},
        {"another vendor's 9008", other("1234", "9008"), false, false, false},
        {"a mass storage device", other("0781", "5567"), false, false, false},
        {"removal", removal, false, false, false},
    };
    for (const Case& c : cases) {
        auto r = doctor::ApplyUdevRules(file, c.event);
        // Access means tag, group and mode together. Where none is expected, all three must be
        // absent, so a rule that grants only a part fails as well.
        bool access = r.tags.count("uaccess") == 1 && r.group == "plugdev" && r.mode == "0660";
        EXPECT_EQ(access, c.access) << c.name;
        if (!c.access) {
            EXPECT_TRUE(r.tags.empty() && r.group.empty() && r.mode.empty()) << c.name;
        }
        EXPECT_EQ(r.env.count("ID_MM_DEVICE_IGNORE") == 1 && r.env["ID_MM_DEVICE_IGNORE"] == "1",
                  c.ignoredByModemManager)
            << c.name;
        // The emergency tty expects no write here: the power setting belongs to the USB device,
        // which has its own case.
        EXPECT_EQ(r.attrWrites.count("power/control") == 1 && r.attrWrites["power/control"] == "on",
                  c.keptAwake)
            << c.name;
    }
}

// udev's own check, where the machine's udevadm has one (systemd 253 and later).
TEST(ShippedRules, UdevadmVerifyAccepts) {
    // A missing udevadm also gives a non-zero status, so the test is skipped there too.
    if (std::system("udevadm verify --help >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "this udevadm has no verify command";
    }
    // Names are not looked up, so the result does not depend on which groups the building machine
    // has.
    std::string cmd = std::string("udevadm verify --resolve-names=never '") + kRules + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
