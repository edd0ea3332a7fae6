// The component's only export.

#include <cstring>
#include <new>

#include "dload/hdlc_port.h"
#include "hdlcport/port_object.h"

extern "C" __attribute__((visibility("default"))) IHDLCPort* CreateObject(const char* interfaceName,
                                                                          int /*reserved*/) {
    if (interfaceName == nullptr || std::strcmp(interfaceName, hdlcport::kInterfaceName) != 0)
        return nullptr;
    return new (std::nothrow) hdlcport::PortObject();
}
