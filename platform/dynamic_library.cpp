/*
 * Maps component names to native library files, loads them and looks up symbols. LoadModule
 * converts the name, prefers a file beside the executable and otherwise leaves the search to
 * dlopen. DynamicLibrary builds on the free functions so that one object holds one reference,
 * which Detach hands on and Reset drops.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/files.h"

namespace platform {
namespace {

bool EndsWithDll(std::string_view name) {
    constexpr std::string_view kDll = ".dll";
    // The bare name ".dll" does not count, since its stem would be empty.
    if (name.size() <= kDll.size())
        return false;
    auto tail = name.substr(name.size() - kDll.size());
    return std::equal(tail.begin(), tail.end(), kDll.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// dlerror() is process-wide state; keep the call and the read of its text together.
std::mutex& LoaderLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string NativeLibraryName(std::string_view name) {
    if (!EndsWithDll(name))
        return std::string(name);
    std::string stem(name.substr(0, name.size() - 4));
    return "lib" + stem + ".so";
}

ModuleHandle LoadModule(std::string_view name, std::string* error) {
    const std::string native = NativeLibraryName(name);
    if (native.empty()) {
        if (error)
            *error = "empty library name";
        return nullptr;
    }
    std::string candidate;
    // A bare name is looked for beside the program first, as the Windows loader does.
    if (native.find('/') == std::string::npos) {
        const std::string folder = ExecutableFolder();
        if (!folder.empty()) {
            std::string besideExe = JoinPath(folder, native);
            if (IsRegularFile(besideExe))
                candidate = std::move(besideExe);
        }
    }
    if (candidate.empty())
        candidate = native;

    std::lock_guard<std::mutex> guard(LoaderLock());
    ::dlerror();
    // RTLD_NOW makes an unresolved function fail here, with a message, and not at its first call.
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    ModuleHandle module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr && error != nullptr) {
        const char* text = ::dlerror();
        *error = text ? text : "cannot load " + candidate;
    }
    return module;
}

void* FindExport(ModuleHandle module, const char* symbol) {
    if (module == nullptr || symbol == nullptr)
        return nullptr;
    return ::dlsym(module, symbol);
}

void FreeModule(ModuleHandle module) {
    if (module != nullptr)
        ::dlclose(module);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // Without this check a self-move would unload the library and leave the object empty.
    if (this != &other) {
        Reset();
        module_ = other.Detach();
    }
    return *this;
}

bool DynamicLibrary::Load(std::string_view name, std::string* error) {
    // The old library goes first, so a failed load leaves the object empty and does not bring the
    // old one back.
    Reset();
    module_ = LoadModule(name, error);
    return module_ != nullptr;
}

ModuleHandle DynamicLibrary::Detach() {
    ModuleHandle module = module_;
    module_ = nullptr;
    return module;
}

void DynamicLibrary::Reset() {
    FreeModule(module_);
    module_ = nullptr;
}

}  // namespace platform
