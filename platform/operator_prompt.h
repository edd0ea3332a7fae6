#pragma once
// The one way a worker thread tells the operator something in a message box. The GUI shows a
// modal box on its own thread and blocks the caller until it is closed; the headless runner
// prints it and returns; tests record the texts. The core itself never prints. The front end
// hands its prompt to the station, which hands it to its positions.

#include <string>

namespace platform {

class OperatorPrompt {
  public:
    virtual ~OperatorPrompt() = default;
    // Shows text to the operator. May block until acknowledged. Any thread may call it.
    virtual void ShowMessage(const std::string& text) = 0;
};

// The prompt of a station without an operator: it tells nobody.
class SilentPrompt final : public OperatorPrompt {
  public:
    void ShowMessage(const std::string& /*text*/) override {}
};

}  // namespace platform
