/*
 * Holds one process-wide prompt pointer, with a silent prompt standing in while none is installed.
 */
#include "platform/operator_prompt.h"

#include <atomic>

namespace platform {
namespace {

class NobodyPrompt final : public OperatorPrompt {
  public:
    void ShowMessage(const std::string& /*text*/) override {}
};

NobodyPrompt& DefaultPrompt() {
    static NobodyPrompt prompt;
    return prompt;
}

std::atomic<OperatorPrompt*>& Installed() {
    static std::atomic<OperatorPrompt*> installed{nullptr};
    return installed;
}

}  // namespace

OperatorPrompt& CurrentPrompt() {
    // Pairs with the release store in InstallPrompt: a thread that sees the pointer also sees the
    // prompt fully built.
    OperatorPrompt* p = Installed().load(std::memory_order_acquire);
    return p != nullptr ? *p : DefaultPrompt();
}

void InstallPrompt(OperatorPrompt* prompt) {
    // Only the pointer is kept, so the prompt must outlive its use. Null brings the silent one
    // back.
    Installed().store(prompt, std::memory_order_release);
}

}  // namespace platform
