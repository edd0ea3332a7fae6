// The settings store and the stored password form, against a real QSettings file in a
// scratch folder.

#include "config/settings_store.h"
#include "config/password_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <string>

namespace {

class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    }

    const config::SettingsStore settings_{"VARNEK01"};

    QString ConfFile(const QString& app) const { return dir_.path() + "/VELTRA/" + app + ".conf"; }

    void WriteRaw(const QString& app, const QByteArray& contents) {
        QFile file(ConfFile(app));
        ASSERT_TRUE(QDir().mkpath(dir_.path() + "/VELTRA"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    QTemporaryDir dir_;
};

TEST_F(SettingsStoreTest, FirstRunReadsEmptyAndValuesRoundTrip) {
    for (const char* name : {config::kUserValue, config::kXmlFileValue, config::kPasswordValue}) {
        EXPECT_EQ(settings_.Read(name), "") << name;
    }
    auto hash = config::StoredPasswordForm("Secret", config::MinimumPasswordHashCost());
    ASSERT_TRUE(hash.has_value());
    // Texts the dialogs store: the mode with its two ampersands, paths with the characters an
    // INI file treats specially, and a hash full of "$", "=" and ",".
    const std::string texts[] = {"R&&D",
                                 "M",
                                 "/home/op/loads/a, b; c=d/[x] #1/release.xml",
                                 "/home/op/Zürich loads/\"quoted\" \\back.xml",
                                 *hash,
                                 " /leading and trailing ",
                                 "C:\\load\\images\\a.xml",
                                 "@at/start.xml",
                                 "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.xml",
                                 "/tab\there.xml",
                                 ""};
    // The file is where the station check looks, and reads back the same there.
    const std::string file = config::SettingsFile("VARNEK01");
    EXPECT_EQ(QString::fromStdString(file), ConfFile("VARNEK01"));
    for (const std::string& text : texts) {
        ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kXmlFileValue, text));
        EXPECT_EQ(settings_.Read(config::kXmlFileValue), text);
        EXPECT_EQ(config::ReadSettingIn(file, config::kXmlFileValue), text);
    }
    // The values live in the group "Setting" of VELTRA/<application>.conf.
    QSettings raw(ConfFile("VARNEK01"), QSettings::IniFormat);
    EXPECT_TRUE(raw.contains("Setting/UpdateXmlFile"));
}

TEST_F(SettingsStoreTest, RenamedProgramKeepsItsOwnSettings) {
    ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kUserValue, "S"));
    const config::SettingsStore renamed("VARNEK01-line2");
    EXPECT_EQ(renamed.Read(config::kUserValue), "");
    ASSERT_TRUE(renamed.Write(config::kSettingKey, config::kUserValue, "M"));
    EXPECT_EQ(settings_.Read(config::kUserValue), "S");
    EXPECT_EQ(renamed.Read(config::kUserValue), "M");
}

TEST_F(SettingsStoreTest, DefaultNameIsTheExecutableFileName) {
    EXPECT_EQ(config::ExecutableApplicationName(), "test_settings_store");
    EXPECT_EQ(config::SettingsStore().ApplicationName(), "test_settings_store");
}

TEST_F(SettingsStoreTest, HandEditedValuesReadAsText) {
    WriteRaw("VARNEK01",
             "[Setting]\n"
             "User=m\n"
             "UpdateXmlFile=/loads/a, b.xml\n"
             "Password=\n");
    EXPECT_EQ(settings_.Read(config::kUserValue), "m");
    EXPECT_EQ(settings_.Read(config::kXmlFileValue), "/loads/a, b.xml");
    EXPECT_EQ(settings_.Read(config::kPasswordValue), "");
    EXPECT_EQ(settings_.Read("Missing"), "");
}

TEST_F(SettingsStoreTest, HandEditedFilesReadAsTheStoreReadsThem) {
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        {"[Setting]\nUpdateXmlFile=/home/op/load/a.xml\n", "/home/op/load/a.xml"},
        {"[Setting]\r\nUser=M\r\nUpdateXmlFile = /a b/c.xml \r\n", "/a b/c.xml"},
        {"[Other]\nUpdateXmlFile=/wrong.xml\n[Setting]\nUser=M\n", ""},
        // Only the group's own section holds its values.
        {"[General]\nSetting\\UpdateXmlFile=/nested.xml\n", ""},
        {"; comment\n[Setting]\nUpdateXmlFile=\n", ""},
        {"[Setting]\nUpdateXmlFile=/first.xml\nUpdateXmlFile=/second.xml\n", "/second.xml"},
        {"[Setting]\nUpdateXmlFile=\"/a,b.xml\"\n", "/a,b.xml"},
        {"[Setting]\nUpdateXmlFile=\" /lead.xml\"\n", " /lead.xml"},
        {"[Setting]\nUpdateXmlFile=C:\\\\load\\\\a.xml\n", "C:\\load\\a.xml"},
        {"[Setting]\nUpdateXmlFile=\"say \\\"hi\\\"\"\n", "say \"hi\""},
        {"[Setting]\nUpdateXmlFile=/caf\\xe9.xml\n", "/caf\xc3\xa9.xml"},
        {"[Setting]\nUpdateXmlFile=@@at.xml\n", "@at.xml"},
        {"[Setting]\nUpdateXmlFile=@ByteArray(/bytes.xml)\n", "/bytes.xml"},
        // A list is joined again; a value of another type is no text.
        {"[Setting]\nUpdateXmlFile=/a.xml, /b.xml\n", "/a.xml, /b.xml"},
        {"[Setting]\nUpdateXmlFile=@Variant(\\0\\0\\0\\x7f)\n", ""},
        {"[Setting]\nUpdateXmlFile=/a.xml ; note\n", "/a.xml"},
        {"[Setting%20Two]\nUpdateXmlFile=/x.xml\n", ""},
        {"[%53etting]\nUpdateXmlFile=/escaped.xml\n", "/escaped.xml"},
        {"", ""},
        {"[Setting", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A file of its own each: the store may keep a file it read as long as its size and
        // time stamp stay.
        const QString app = QStringLiteral("edited%1").arg(n++);
        WriteRaw(app, c.text);
        EXPECT_EQ(config::ReadSettingIn(ConfFile(app).toStdString(), config::kXmlFileValue),
                  c.value)
            << c.text;
    }
}

// A normal-mode rule written by hand keeps its separators.
TEST_F(SettingsStoreTest, HandEditedNormalModeRuleReadsWhole) {
    WriteRaw("VARNEK01",
             "[Setting]\n"
             "NormalModePort=name=PC UI | usb=05C6:9091, class=ff/ff/30\n");
    EXPECT_EQ(settings_.Read(config::kNormalModePortValue),
              "name=PC UI | usb=05C6:9091, class=ff/ff/30");
}

TEST_F(SettingsStoreTest, UnwritableStoreFailsQuietly) {
    // A store whose folder cannot be made (its parent is a plain file) fails even as root.
    QFile blocker(dir_.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path() + "/blocker");
    EXPECT_FALSE(settings_.Write(config::kSettingKey, config::kUserValue, "M"));
    EXPECT_EQ(settings_.Read(config::kUserValue), "");
}

TEST(PasswordHashTest, StoredFormIsASaltedArgon2idHash) {
    EXPECT_EQ(config::StoredPasswordForm(""), std::string());
    auto first = config::StoredPasswordForm("Line7-Key");  // the cost the dialog uses
    auto second = config::StoredPasswordForm("Line7-Key", config::MinimumPasswordHashCost());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("$argon2id$")) << *first;
    EXPECT_TRUE(config::IsHashedPassword(*first));
    EXPECT_NE(*first, *second);  // fresh salt every time
    for (const std::string& stored : {*first, *second}) {
        EXPECT_EQ(stored.find("Line7-Key"), std::string::npos);
        EXPECT_EQ(stored.find("line7-key"), std::string::npos);
        EXPECT_EQ(config::CheckPassword(stored, "LINE7-key"), config::PasswordMatch::kMatch);
    }
}

TEST(PasswordHashTest, CheckAgainstHashedAndPlainStoredForms) {
    auto hash = config::StoredPasswordForm("Secret1", config::MinimumPasswordHashCost());
    auto umlaut = config::StoredPasswordForm("Straße-Ä", config::MinimumPasswordHashCost());
    ASSERT_TRUE(hash && umlaut);
    using config::PasswordMatch;
    struct Case {
        std::string stored;
        const char* typed;
        PasswordMatch expected;
    } cases[] = {
        {*hash, "Secret1", PasswordMatch::kMatch},
        {*hash, "sECRET1", PasswordMatch::kMatch},
        {*hash, "Secret2", PasswordMatch::kNoMatch},
        {*hash, "Secret1 ", PasswordMatch::kNoMatch},
        {*hash, "", PasswordMatch::kNoMatch},
        {*umlaut, "STRASSE-ä", PasswordMatch::kNoMatch},  // lower-cased letter by letter: ß stays ß
        {*umlaut, "straße-ä", PasswordMatch::kMatch},
        // A plain password from an earlier installation.
        {"Secret1", "sEcReT1", PasswordMatch::kPlainMatch},
        {"Secret1", "Secret", PasswordMatch::kNoMatch},
        {"Secret1", "Secret12", PasswordMatch::kNoMatch},
        {"$argon", "$ARGON", PasswordMatch::kPlainMatch},  // not the hashed prefix
        // A broken hash never matches, not even the text itself.
        {"$argon2id$v=19$garbage", "$argon2id$v=19$garbage", PasswordMatch::kNoMatch},
        // Nothing stored matches nothing.
        {"", "", PasswordMatch::kNoMatch},
        {"", "x", PasswordMatch::kNoMatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config::CheckPassword(c.stored, c.typed), c.expected)
            << "stored " << c.stored << " typed " << c.typed;
    }
}

}  // namespace

namespace {

// A stored hash with its work factors replaced by the given parameter text.
std::string WithCost(const std::string& hash, const std::string& params) {
    const std::size_t begin = hash.find("$m=") + 1;
    const std::size_t end = hash.find('$', begin);
    return hash.substr(0, begin) + params + hash.substr(end);
}

}  // namespace

// A planted hash whose cost is far above what the program writes would make the check run
// for hours (or take all memory): it is refused as invalid, quickly.
TEST(PasswordHashTest, AHashDearerThanTheProgramWritesIsRefused) {
    auto hash = config::StoredPasswordForm("Secret1");
    ASSERT_TRUE(hash.has_value());
    const std::size_t begin = hash->find("$m=") + 1;
    const std::string written = hash->substr(begin, hash->find('$', begin) - begin);
    struct Case {
        std::string params;
        bool acceptable;
    } cases[] = {
        {written, true},
        {"m=8,t=1,p=1", true},  // cheaper than written: only the check is fast
        {"m=262144,t=8,p=1", true},
        {"m=262145,t=2,p=1", false},
        {"m=65536,t=9,p=1", false},
        {"m=65536,t=4000000000,p=1", false},
        {"m=4294967295,t=2,p=1", false},
        {"m=65536,t=2,p=64", false},
        {"m=65536,t=2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string stored = WithCost(*hash, c.params);
        EXPECT_EQ(config::HashCostAcceptable(stored), c.acceptable);
        if (!c.acceptable) {
            EXPECT_EQ(config::CheckPassword(stored, "Secret1"), config::PasswordMatch::kNoMatch);
        }
    }
    EXPECT_EQ(config::CheckPassword(*hash, "Secret1"), config::PasswordMatch::kMatch);
}

// The file holds the password's stored form: only its owner may read it or its folder.
TEST_F(SettingsStoreTest, TheFileIsTheOwnersAloneInAFolderOfItsOwn) {
    WriteRaw("VARNEK01", "[Setting]\nUser=M\n");
    ASSERT_EQ(::chmod(ConfFile("VARNEK01").toLocal8Bit().constData(), 0644), 0);
    ASSERT_EQ(::chmod((dir_.path() + "/VELTRA").toLocal8Bit().constData(), 0755), 0);
    for (const char* app : {"VARNEK01", "Fresh"}) {
        SCOPED_TRACE(app);
        ASSERT_TRUE(config::SettingsStore(app).Write(config::kSettingKey, config::kPasswordValue,
                                                     "$argon2"));
        struct stat file {
        }, folder{};
        ASSERT_EQ(::stat(ConfFile(app).toLocal8Bit().constData(), &file), 0);
        ASSERT_EQ(::stat((dir_.path() + "/VELTRA").toLocal8Bit().constData(), &folder), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
    }
}
