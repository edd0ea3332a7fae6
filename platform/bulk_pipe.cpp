// Picks the backend for a fastboot interface folder.

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/bulk_pipe.h"
#include "platform/files.h"

namespace platform {

// Sets *error to 0 first, so a value left from an earlier call cannot pass for a failure of this
// one.
std::unique_ptr<BulkPipe> OpenBulkPipe(const std::string& interfacePath, Clock& clock, int* error) {
    *error = 0;
    if (interfacePath.empty()) {
        *error = ENODEV;
        return nullptr;
    }
    const std::string marker = JoinPath(interfacePath, "varnek_socket");
    // The marker file alone decides the backend; without it the folder name is parsed as a USB
    // address.
    if (!IsRegularFile(marker))
        return OpenLibusbBulkPipe(interfacePath, error);

    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    std::string socketPath = text.str();
    // Text files usually end in a newline, which would otherwise become part of the socket's name:
    // "phone.sock\n" becomes "phone.sock".
    while (!socketPath.empty() && (socketPath.back() == '\n' || socketPath.back() == '\r' ||
                                   socketPath.back() == ' ' || socketPath.back() == '\t')) {
        socketPath.pop_back();
    }
    // A relative socket path is taken from the interface folder.
    if (!socketPath.empty() && socketPath.front() != '/') {
        socketPath = JoinPath(interfacePath, socketPath);
    }
    return OpenSocketBulkPipe(interfacePath, socketPath, clock, error);
}

}  // namespace platform
