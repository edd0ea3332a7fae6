#pragma once
// Shared by the job and emergency tests: a private log root, an installed progress table, and
// download files written into a scratch folder and loaded into the process-wide configuration.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/job/progress_table.h"
#include "app/job/station.h"
#include "config/download_config.h"
#include "platform/device_tree.h"
#include "tests/support/scratch_folder.h"

namespace jobtest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Deterministic bytes of a given length, different for different seeds.
inline std::string Pattern(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

struct Image {
    std::string name;
    std::string address;  // attribute text ("0x..." or decimal)
    std::string identifier;
    std::string file;
    std::string payload;
};

struct DownloadFile {
    std::string solutionVersion;
    std::string solutionType;
    std::vector<Image> bootloader;
    std::vector<Image> fastboot;
    std::vector<Image> userDefined;
};

inline std::string ImageList(const char* element, const std::vector<Image>& images) {
    std::string xml = std::string("  <") + element + ">\n";
    for (const Image& i : images) {
        xml += "   <image name=\"" + i.name + "\" address=\"" + i.address + "\" identifier=\"" +
               i.identifier + "\" payload=\"" + i.payload + "\">" + i.file + "</image>\n";
    }
    return xml + "  </" + element + ">\n";
}

// Writes the download file into folder/name and makes it config's download file. The checksum is
// not looked at by the jobs.
inline void LoadDownloadFile(DownloadConfig& config, const std::string& folder,
                             const DownloadFile& file, const std::string& name = "download.xml") {
    std::string xml = "<?xml version=\"1.0\"?>\n<load>\n <configuration version=\"1\">\n";
    xml += "  <update_solution_version><solution_ver>" + file.solutionVersion +
           "</solution_ver></update_solution_version>\n";
    xml += "  <update_solution_type><solution_type>" + file.solutionType +
           "</solution_type></update_solution_type>\n";
    xml += ImageList("bootloaderimage", file.bootloader);
    xml += ImageList("fastbootimage", file.fastboot);
    xml += "  <modemimage/>\n";
    xml += ImageList("userdefinepartitionimage", file.userDefined);
    xml += " </configuration>\n</load>\n";
    const std::string path = folder + "/" + name;
    WriteFile(path, xml);
    std::string error;
    ASSERT_TRUE(config.xmlParser.Load(path, error)) << error;
    ASSERT_TRUE(config.xmlParser.Parse(error)) << error;
    config.xmlPath = path;
}

// A scratch folder that is also HOME (so logs land below it), and a station of the test's own
// with its progress table.
class ScratchFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = scratch_.path();
        oldHome_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }

    ScratchFolder scratch_{"varnek-job"};
    std::string dir_;
    std::string oldHome_;
    // The tree below whichever device root the test's virtual station sets.
    std::unique_ptr<platform::DeviceTree> hostTree_ = platform::MakeDeviceRootTree();
    job::Station hostStation_{*hostTree_};  // the station under test; its positions point at it
    job::ProgressTable& table_ = hostStation_.progress;
};

// The message parts of a log file's lines (the 19-character timestamps dropped).
inline std::vector<std::string> LogMessages(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        lines.push_back(line.size() >= 19 ? line.substr(19) : line);
        start = end + 2;
    }
    return lines;
}

}  // namespace jobtest
