// The INI reader against the file the settings store's QSettings really writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <QSettings>
#include <QString>

#include <fstream>
#include <sstream>

#include "app/doctor/ini_file.h"

namespace {

TEST(IniFileAgainstQSettings, ReadsBackWhatTheStoreWrote) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/varnek-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/VARNEK01.conf";
    const char* values[] = {
        "/home/op/load/a.xml",     "/home/op/my loads/a b.xml",
        " /leading and trailing ", "/a,b;c=d.xml",
        "C:\\load\\images\\a.xml", "/quote\"d/'single'.xml",
        "@at/start.xml",           "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.xml",
        "/tab\there.xml",          "",
    };
    // The same file is used for each value, so a pass also replaces what the pass before it
    // stored.
    for (const char* v : values) {
        {
            // The block ends the QSettings object before the file is read, and sync with the
            // status check proves that the text has reached the disk.
            QSettings s(QString::fromStdString(path), QSettings::IniFormat);
            s.beginGroup("Setting");
            s.setValue("User", "R&&D");
            s.setValue("UpdateXmlFile", QString::fromUtf8(v));
            s.endGroup();
            s.sync();
            ASSERT_EQ(s.status(), QSettings::NoError);
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(doctor::ReadIniValue(text.str(), "Setting/UpdateXmlFile"), std::string(v))
            << text.str();
        // A second key in the same group shows that an odd path does not spoil its neighbour.
        EXPECT_EQ(doctor::ReadIniValue(text.str(), "Setting/User"), "R&&D");
    }
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
