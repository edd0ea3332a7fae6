#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_input.h"

namespace fuzz {
namespace {

// A plain array: it outlives every exit handler, unlike a string.
char scratch[] = "/tmp/varnek-fuzz-XXXXXX";

void RemoveScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

std::string ScratchFolder() {
    static const bool made = [] {
        if (::mkdtemp(scratch) == nullptr)
            std::abort();
        std::atexit(RemoveScratch);
        return true;
    }();
    (void)made;
    return scratch;
}

}  // namespace fuzz
