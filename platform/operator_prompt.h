#pragma once
// The one way a worker thread tells the operator something in a message box. The GUI shows a
// modal box on its own thread and blocks the caller until it is closed; the headless runner
// prints it and returns; tests record the texts. The core itself never prints.

#include <string>

namespace platform {

class OperatorPrompt {
  public:
    virtual ~OperatorPrompt() = default;
    // Shows text to the operator. May block until acknowledged. Any thread may call it.
    virtual void ShowMessage(const std::string& text) = 0;
};

// The prompt in force for the process: the one the front end installed, else one that tells
// nobody (a program without a front end has no operator).
OperatorPrompt& CurrentPrompt();
// Installs a prompt for the process; the caller keeps it alive while installed. nullptr
// restores the default.
void InstallPrompt(OperatorPrompt* prompt);

}  // namespace platform
