// varnek-port-probe COM: opens the emergency port COM twice through the HDLC port component, as
// two positions (or two stations) would. Exit status 0 when the first open succeeds and the
// second is refused while the first holds the port; 1 otherwise, with the reason.

#include <cstdio>
#include <cstdlib>

#include "dload/hdlc_port.h"
#include "platform/dynamic_library.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: varnek-port-probe COM\n");
        return 2;
    }
    const auto com = static_cast<unsigned short>(std::atoi(argv[1]));
    platform::DynamicLibrary component;
    std::string error;
    if (!component.Load("PcomVeltraHDLCPort.dll", &error)) {
        std::fprintf(stderr, "cannot load the component: %s\n", error.c_str());
        return 1;
    }
    using Create = IHDLCPort* (*)(const char*, int);
    auto create = reinterpret_cast<Create>(component.Find("CreateObject"));
    IHDLCPort* first = create ? create("IHDLCPort", 0) : nullptr;
    IHDLCPort* second = create ? create("IHDLCPort", 0) : nullptr;
    if (first == nullptr || second == nullptr) {
        std::fprintf(stderr, "the component gives no port object\n");
        return 1;
    }
    int status = 0;
    if (!first->OpenPort(com, 0, 0)) {
        std::fprintf(stderr, "COM%u: the first open failed (error %d)\n", com,
                     first->GetLastErrorCode());
        status = 1;
    } else if (second->OpenPort(com, 0, 0)) {
        std::fprintf(stderr, "COM%u: a second opener got the port too\n", com);
        status = 1;
    } else {
        std::printf("COM%u: second opener refused (error %d)\n", com, second->GetLastErrorCode());
    }
    second->Release();
    first->Release();
    return status;
}
