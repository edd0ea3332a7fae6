#pragma once
// Run-time loading of a component library and lookup of its exports (dlopen / dlsym).
// Component names are given in their Windows form ("PcomVeltraHDLCPort.dll"): a name ending in
// ".dll" stands for lib<stem>.so, looked for next to the executable first, then on the library
// path. Any other name is handed to the loader as it is.

#include <string>
#include <string_view>

namespace platform {

using ModuleHandle = void*;

// "Name.dll" -> "libName.so" (the ending compared without regard to case); other names unchanged.
std::string NativeLibraryName(std::string_view name);

// Loads the library: <ExecutableFolder()>/<native name> when that file exists, otherwise the
// native name through the loader's own search. Null on failure; error (if given) then holds the
// loader's message. Every successful load must be matched by one FreeModule.
ModuleHandle LoadModule(std::string_view name, std::string* error = nullptr);
// The address of an exported symbol, or null.
void* FindExport(ModuleHandle module, const char* symbol);
// Drops one reference; null is ignored.
void FreeModule(ModuleHandle module);

// Owns one reference to a loaded library.
class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    explicit DynamicLibrary(ModuleHandle module) : module_(module) {}
    ~DynamicLibrary() { FreeModule(module_); }
    DynamicLibrary(DynamicLibrary&& other) noexcept : module_(other.Detach()) {}
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool Load(std::string_view name, std::string* error = nullptr);
    bool IsLoaded() const { return module_ != nullptr; }
    ModuleHandle Handle() const { return module_; }
    void* Find(const char* symbol) const { return FindExport(module_, symbol); }
    // Gives up ownership without unloading.
    ModuleHandle Detach();
    void Reset();

  private:
    ModuleHandle module_ = nullptr;
};

}  // namespace platform
