#pragma once
// A fresh folder below /tmp for one test (or one fixture), removed with everything in it when
// it goes, even where the test took away its own write or search rights. /tmp and not
// $TMPDIR: the virtual station puts sockets below it, whose paths must stay short.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

class ScratchFolder {
  public:
    // prefix names the folder ("/tmp/<prefix>-XXXXXX"), so that one left behind says whose.
    explicit ScratchFolder(std::string_view prefix = "varnek-test") {
        std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr)
            path_ = name.data();
        EXPECT_FALSE(path_.empty()) << "cannot create a temporary folder";
    }
    ~ScratchFolder() {
        if (path_.empty())
            return;
        MakeRemovable(path_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes bytes to name below the folder, creating sub-folders; returns the full path.
    std::string Write(std::string_view name, std::string_view bytes) const {
        const std::string full = *this / name;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << "cannot write " << full;
        return full;
    }

    static std::string Read(const std::string& full) {
        std::ifstream in(full, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    // Gives the owner back every right on each folder below (links are not followed).
    static void MakeRemovable(const std::filesystem::path& folder) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                MakeRemovable(it->path());
        }
    }

    std::string path_;
};
