#include "platform/operator_prompt.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {

StderrPrompt& DefaultPrompt() {
    static StderrPrompt prompt;
    return prompt;
}

std::atomic<OperatorPrompt*>& Installed() {
    static std::atomic<OperatorPrompt*> installed{nullptr};
    return installed;
}

}  // namespace

void StderrPrompt::ShowMessage(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

OperatorPrompt& CurrentPrompt() {
    OperatorPrompt* p = Installed().load(std::memory_order_acquire);
    return p != nullptr ? *p : DefaultPrompt();
}

void InstallPrompt(OperatorPrompt* prompt) {
    Installed().store(prompt, std::memory_order_release);
}

}  // namespace platform
