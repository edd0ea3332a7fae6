#include "ui/app/operator_prompt_qt.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <memory>

#include "ui/dialogs/dialog_host.h"

namespace ui {
namespace {

// With the window gone the text still reaches a person who started the program from a shell.
void ToStandardError(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

struct QtOperatorPrompt::Request {
    std::string text;
    bool done = false;
};

QtOperatorPrompt::QtOperatorPrompt(DialogHost& host, QWidget* parent)
    : host_(host), parent_(parent) {}

QtOperatorPrompt::~QtOperatorPrompt() {
    Close();
}

void QtOperatorPrompt::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    answered_.notify_all();
}

bool QtOperatorPrompt::IsClosed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

void QtOperatorPrompt::Show(const std::string& text) {
    host_.ShowMessage(parent_, QString::fromStdString(text), MessageIcon::kNone);
}

void QtOperatorPrompt::ShowMessage(const std::string& text) {
    if (QThread::currentThread() == thread()) {
        // The GUI thread itself: the box's own loop keeps the window going meanwhile.
        if (IsClosed()) {
            ToStandardError(text);
            return;
        }
        Show(text);
        return;
    }

    std::lock_guard<std::mutex> turn(oneAtATime_);
    auto request = std::make_shared<Request>();
    request->text = text;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) {
            ToStandardError(text);
            return;
        }
    }
    // The box runs on the GUI thread; this thread only waits for the answer. A queued call
    // whose prompt is gone is dropped by Qt, and Close releases the wait.
    QMetaObject::invokeMethod(
        this,
        [this, request] {
            if (!IsClosed())
                Show(request->text);
            {
                std::lock_guard<std::mutex> guard(lock_);
                request->done = true;
            }
            answered_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> guard(lock_);
    answered_.wait(guard, [&] { return request->done || closed_; });
    if (!request->done)
        ToStandardError(text);
}

}  // namespace ui
