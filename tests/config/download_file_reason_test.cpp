/*
 * Checks the sentence that DownloadFileReason gives for a refused load. A case names the stage,
 * the text shown in the dialogs and what lies at the path. The test body creates that thing in a
 * scratch folder, builds the error by hand and matches the reason against a pattern. Cases whose
 * text already explains the refusal expect an empty reason.
 */
#include "config/download_file_reason.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "config/dld_xml_parser.h"
#include "config/option_file_parser.h"
#include "tests/support/case_name.h"
#include "tests/support/scratch_folder.h"

namespace {

using Stage = config::DownloadFileError::Stage;

enum class Thing { kNothing, kFile, kFolder, kHugeFile, kLongPath };

struct ReasonCase {
    const char* name;
    Stage stage;
    const char* text;  // the dialogs' text
    Thing thing;       // what lies at the path the error is about
    const char* why;   // pattern of the reason, with PATH for that path; "" for none
};
VARNEK_CASE_NAME(ReasonCase)

class DownloadFileReason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(DownloadFileReason, SaysWhatTheTextCannot) {
    const ReasonCase& c = GetParam();
    ScratchFolder dir;
    std::string path = dir / "thing";
    switch (c.thing) {
        case Thing::kNothing:
            break;
        case Thing::kFile:
            dir.Write("thing", "<load><configuration>");
            break;
        case Thing::kFolder:
            std::filesystem::create_directory(path);
            break;
        case Thing::kHugeFile:
            dir.Write("thing", "");
            // Sparse: no disk is spent on it.
            std::filesystem::resize_file(path, kMaxDownloadFileSize + 1);
            break;
        case Thing::kLongPath:
            // The name alone has kMaxImagePath characters, so folder and separator push the full
            // path beyond that wherever the scratch folder lies. Nothing is created there, yet the
            // length must be reported and not the missing file.
            path = dir / std::string(kMaxImagePath, 'x');
            break;
    }
    config::DownloadFileError error{c.stage, c.text, {}};
    // For the image stage the path is also carried in the error; the other stages have it from the
    // second argument alone.
    if (c.stage == Stage::kFastbootImages)
        error.image = path;
    const std::string reason = config::DownloadFileReason(error, path);
    if (*c.why == '\0') {
        EXPECT_EQ(reason, "");
        return;
    }
    std::string pattern = c.why;
    // A backslash goes before each non-word character so that the path is matched literally:
    // "/tmp/a.b" becomes "\/tmp\/a\.b". A pattern without PATH would make replace throw, so a
    // non-empty why must contain it.
    pattern.replace(pattern.find("PATH"), 4, std::regex_replace(path, std::regex("\\W"), "\\$&"));
    EXPECT_TRUE(std::regex_match(reason, std::regex(pattern))) << reason;
}

const ReasonCase kReasonCases[] = {
    {"ImageMissing", Stage::kFastbootImages, "Load fastboot file failed!", Thing::kNothing,
     "the fastboot image PATH does not exist"},
    {"ImageIsAFolder", Stage::kFastbootImages, "Load fastboot file failed!", Thing::kFolder,
     "the fastboot image PATH is not a regular file"},
    {"ImagePathTooLong", Stage::kFastbootImages, "Load fastboot file failed!", Thing::kLongPath,
     "the path of the fastboot image PATH is longer than 259 characters"},
    {"ChecksumMismatch", Stage::kChecksum, kXmlInvalidText, Thing::kFile,
     "the checksum in PATH does not match its contents: .*changed or damaged.*"},
    {"XmlIsAFolder", Stage::kLoad, kLoadFailedText, Thing::kFolder, "PATH is not a regular file"},
    {"XmlTooLarge", Stage::kLoad, kLoadFailedText, Thing::kHugeFile,
     "PATH is larger than 67108864 bytes.*"},
    {"XmlNotWellFormed", Stage::kLoad, kLoadFailedText, Thing::kFile,
     "PATH is not well-formed XML"},
    // These texts say it themselves.
    {"XmlMissing", Stage::kLoad, "PATH doesn't exist", Thing::kNothing, ""},
    {"ListMissing", Stage::kParse, "modemimage is missing", Thing::kFile, ""},
};
// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Refusals, DownloadFileReason, ::testing::ValuesIn(kReasonCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
