// The rules that keep their choices in the settings store: the download file (remembered,
// chosen, forgotten, parsed) and the manufacture-mode password (checked, upgraded, stored),
// against a real settings file and real download files in a scratch folder.

#include "config/download_file_choice.h"
#include "config/password_check.h"
#include "config/password_hash.h"
#include "config/settings_store.h"
#include "config/xml_checksum_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using config::DownloadFileError;
using config::PasswordCheck;
using config::RememberedFile;
using Stage = DownloadFileError::Stage;

// Checks the download file and password rules by their return value, by what DownloadConfig holds
// in memory and by what the settings store holds afterwards. The fixture points QSettings at a
// temporary folder and builds stamped download files there; WriteFile makes the parent folders, so
// a test can name nested paths directly. The table tests use a new DownloadConfig for each case
// but share one store, so those that depend on a stored value write it at the start of the case.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// GoogleTest builds a new fixture for each TEST_F, so each test starts with an empty folder and an
// empty store.
class SettingsRulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The path is static in QSettings and applies to objects created later, so it must be set
        // before the first read or write of the test.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    }

    const config::SettingsStore settings_{"VARNEK01"};

    std::string Path(const std::string& name) const {
        return dir_.path().toStdString() + "/" + name;
    }

    // A stamped download file naming the fastboot image images/boot.img (created unless told
    // otherwise); a modem list only when asked, as a file the parser refuses lacks it.
    std::string WriteLoad(const std::string& name, bool image = true, bool modemList = true) {
        // The image is named with a backslash, as images\boot.img, while the file is created under
        // images/boot.img; preparing has to translate the separator to find it.
        std::string xml =
            "<?xml version=\"1.0\"?>\n<download>\n <configuration version=\"1\">\n"
            "  <bootloaderimage/>\n"
            "  <fastbootimage><image "
            "identifier=\"boot\">images\\boot.img</image></fastbootimage>\n";
        if (modemList)
            xml += "  <modemimage/>\n";
        xml += " </configuration>\n</download>\n";
        std::string stamped, error;
        std::uint32_t checksum = 0;
        // Stamping comes after the last change to the text, since a later edit would break the
        // checksum. EXPECT is used because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(StampChecksum(xml, stamped, checksum, error)) << error;
        const std::string path = Path(name);
        WriteFile(path, stamped);
        // The image goes beside the download file: "good/load.xml" gets "good/images/boot.img".
        if (image)
            WriteFile(Path(std::filesystem::path(name).parent_path().string() + "/images/boot.img"),
                      std::string(512, 'b'));
        return path;
    }

    QTemporaryDir dir_;
};

TEST_F(SettingsRulesTest, TheRememberedFileIsLoadedOrForgotten) {
    const std::string good = WriteLoad("good/load.xml");
    const std::string edited = WriteLoad("edited/load.xml");
    // The lambda returns before WriteFile opens the file, so the reader is closed and the bytes
    // are in memory when the file is truncated.
    WriteFile(edited, [&] {
        std::ifstream in(edited, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The closing quote in the search text skips "bootloaderimage" and hits the identifier.
        // Four letters are swapped for four, so the XML stays well formed and only the checksum is
        // wrong.
        bytes.replace(bytes.find("boot\""), 4, "BOOT");
        return bytes;
    }());
    // The stage is compared for forgotten files alone; in the first two rows it is a filler.
    struct Case {
        const char* name;
        std::string remembered;
        RememberedFile state;
        Stage stage;
        std::string kept;  // what the settings remember afterwards
    } cases[] = {
        {"none", "", RememberedFile::kNone, Stage::kLoad, ""},
        {"good", good, RememberedFile::kLoaded, Stage::kLoad, good},
        {"gone", Path("gone/load.xml"), RememberedFile::kForgotten, Stage::kLoad, ""},
        {"edited", edited, RememberedFile::kForgotten, Stage::kChecksum, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kXmlFileValue, c.remembered));
        DownloadConfig config;
        // A path left from earlier must be cleared when nothing is loaded, not just replaced when
        // something is.
        config.xmlPath = "/stale.xml";
        const config::RememberedFileResult result = config::LoadRememberedFile(config, settings_);
        EXPECT_EQ(result.state, c.state) << c.name;
        // The result still names the path after it was forgotten, so a caller can tell which file
        // was dropped.
        EXPECT_EQ(result.path, c.remembered) << c.name;
        EXPECT_EQ(config.xmlPath, c.state == RememberedFile::kLoaded ? c.remembered : "") << c.name;
        if (c.state == RememberedFile::kForgotten) {
            EXPECT_EQ(result.error.stage, c.stage) << c.name;
            EXPECT_FALSE(result.error.text.empty()) << c.name;
        }
        EXPECT_EQ(settings_.Read(config::kXmlFileValue), c.kept) << c.name;
    }
}

TEST_F(SettingsRulesTest, AChosenFileIsRememberedAsAFullPathOnlyWhenItPasses) {
    const std::string before = WriteLoad("before/load.xml");
    ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kXmlFileValue, before));
    DownloadConfig config;
    WriteFile(Path("broken.xml"), "<download><configuration>");
    // A DownloadFileCheck holds the error, so true means the file was refused and an empty one
    // means it passed.
    EXPECT_TRUE(config::ChooseDownloadFile(config, settings_, Path("broken.xml")));
    EXPECT_TRUE(config::ChooseDownloadFile(config, settings_, Path("absent.xml")));
    EXPECT_EQ(settings_.Read(config::kXmlFileValue), before);

    // Chosen relative to the working folder, as a command line names it.
    const std::string chosen = WriteLoad("chosen/load.xml");
    const std::string cwd = std::filesystem::current_path().string();
    // The working folder belongs to the whole process, so it is put back right after the call,
    // before any check on the result.
    ASSERT_EQ(::chdir(Path("chosen").c_str()), 0);
    const config::DownloadFileCheck failed =
        config::ChooseDownloadFile(config, settings_, "load.xml");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_FALSE(failed) << failed->text;
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link.
    const std::string full = std::filesystem::canonical(chosen).string();
    EXPECT_EQ(std::filesystem::canonical(config.xmlPath).string(), full);
    // Checked on the raw text, since canonical() would return a full path for a relative one too.
    EXPECT_TRUE(config.xmlPath.starts_with("/")) << config.xmlPath;
    EXPECT_EQ(settings_.Read(config::kXmlFileValue), config.xmlPath);
}

TEST_F(SettingsRulesTest, PreparingParsesAndLooksForTheFastbootImages) {
    struct Case {
        const char* name;
        bool image;
        bool modemList;
        bool imageRoot;  // the image lies below the settings' image root instead
        std::optional<Stage> stage;
        std::string text;
    } cases[] = {
        {"complete", true, true, false, std::nullopt, ""},
        {"list missing", true, false, false, Stage::kParse, "modemimage is missing"},
        {"image missing", false, true, false, Stage::kFastbootImages, "Load fastboot file failed!"},
    };
    for (const Case& c : cases) {
        // Each case has a folder of its own, so the image made for "complete" cannot be found by
        // "image missing".
        const std::string xml = WriteLoad(std::string(c.name) + "/load.xml", c.image, c.modemList);
        DownloadConfig config;
        // Loading passes in all three cases because the checksum is right; the missing list and
        // image show up only when preparing.
        ASSERT_FALSE(config::LoadDownloadFile(config, xml)) << c.name;
        const config::DownloadFileCheck failed = config::PrepareDownloadFile(config, settings_);
        // ASSERT, because the lines below dereference both optionals and rely on their agreeing.
        ASSERT_EQ(failed.has_value(), c.stage.has_value()) << c.name;
        if (!failed)
            continue;
        EXPECT_EQ(failed->stage, *c.stage) << c.name;
        EXPECT_NE(failed->text.find(c.text), std::string::npos) << c.name << ": " << failed->text;
        if (failed->stage == Stage::kFastbootImages) {
            EXPECT_EQ(failed->image, Path(std::string(c.name) + "/images/boot.img"));
        }
    }
}

// The lowest cost keeps the table quick. The result is dereferenced unchecked, so a password that
// cannot be hashed must not be passed.
std::string Hashed(const char* password) {
    return *config::StoredPasswordForm(password, config::MinimumPasswordHashCost());
}

TEST_F(SettingsRulesTest, PasswordChecksAgainstTheStoredForm) {
    struct Case {
        const char* name;
        std::string stored;
        const char* typed;
        PasswordCheck check;
        const char* text;
    } cases[] = {
        {"none set", "", "anything", PasswordCheck::kNoneStored, ""},
        {"nothing typed", Hashed("Secret"), "", PasswordCheck::kEmpty, "Old password is empty"},
        {"wrong", Hashed("Secret"), "Secrets", PasswordCheck::kWrong, "Password Error"},
        {"right in another case", Hashed("Secret"), "sECRET", PasswordCheck::kRight, ""},
        {"plain and wrong", "Secret", "Secret2", PasswordCheck::kWrong, "Password Error"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kPasswordValue, c.stored));
        EXPECT_EQ(config::PasswordIsSet(settings_), !c.stored.empty()) << c.name;
        DownloadConfig config;
        EXPECT_EQ(config::CheckStoredPassword(config, settings_, c.typed), c.check) << c.name;
        EXPECT_STREQ(config::PasswordCheckText(c.check), c.text) << c.name;
        // The stored form is copied to the config on a match alone; after any other outcome the
        // config's password stays empty.
        EXPECT_EQ(config.password, c.check == PasswordCheck::kRight ? c.stored : "") << c.name;
        // None of these cases rewrites the store: a plain password typed wrong stays plain. The
        // plain one typed right is covered by the next test.
        EXPECT_EQ(settings_.Read(config::kPasswordValue), c.stored) << c.name;
    }
}

TEST_F(SettingsRulesTest, APlainPasswordTypedRightIsStoredHashedAndNeverKeptInMemory) {
    ASSERT_TRUE(settings_.Write(config::kSettingKey, config::kPasswordValue, "Factory42"));
    DownloadConfig config;
    // The text is stored plain and typed in capitals; this first match is what replaces it by a
    // hash.
    EXPECT_EQ(config::CheckStoredPassword(config, settings_, "FACTORY42"), PasswordCheck::kRight);
    const std::string stored = settings_.Read(config::kPasswordValue);
    EXPECT_TRUE(config::IsHashedPassword(stored)) << "stored in the clear";
    EXPECT_EQ(config.password, stored);
    // This second check runs against the new hash, and lower case matches too, so the upgrade did
    // not tie the password to the case it was typed in.
    EXPECT_EQ(config::CheckStoredPassword(config, settings_, "factory42"), PasswordCheck::kRight);
}

TEST_F(SettingsRulesTest, ANewPasswordIsStoredHashedOrReportedAsNotStored) {
    DownloadConfig config;
    ASSERT_TRUE(config::StorePassword(config, settings_, "Line7-Key"));
    const std::string stored = settings_.Read(config::kPasswordValue);
    EXPECT_TRUE(config::IsHashedPassword(stored));
    EXPECT_EQ(config.password, stored);
    EXPECT_EQ(config::CheckStoredPassword(config, settings_, "line7-key"), PasswordCheck::kRight);

    // A store whose folder cannot be made (its parent is a plain file) fails even as root.
    QFile blocker(dir_.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Moves the store below the plain file, so the following write has no folder to go to.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path() + "/blocker");
    DownloadConfig other;
    EXPECT_FALSE(config::StorePassword(other, settings_, "Other"));
    // After a failed write the config keeps no password either, so memory does not claim one that
    // the store lacks.
    EXPECT_EQ(other.password, "");
}

}  // namespace
