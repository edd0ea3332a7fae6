#pragma once
// The operator prompt of the desktop program: a worker thread's message is shown as a modal
// message box on the GUI thread, and the worker waits until the operator has closed it. One
// box at a time; a message asked for on the GUI thread itself is shown at once. Once closed
// (Close or destruction) the prompt shows nothing more: waiting workers go on and the texts
// go to stderr, so a worker never waits for a GUI that is going away.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/operator_prompt.h"

namespace ui {

class DialogHost;

class QtOperatorPrompt : public QObject, public platform::OperatorPrompt {
    Q_OBJECT
  public:
    // Lives on the GUI thread (the thread that constructs it). parent: the window the boxes
    // belong to; may go away before the prompt.
    QtOperatorPrompt(DialogHost& host, QWidget* parent);
    ~QtOperatorPrompt() override;

    // Any thread. Blocks a worker until the box is closed or the prompt is closed.
    void ShowMessage(const std::string& text) override;

    // GUI thread. Releases every waiting worker; later messages go to stderr.
    void Close();
    bool IsClosed() const;

  private:
    struct Request;
    void Show(const std::string& text);

    DialogHost& host_;
    QPointer<QWidget> parent_;

    std::mutex oneAtATime_;  // held by the worker whose box is up
    mutable std::mutex lock_;
    std::condition_variable answered_;
    bool closed_ = false;
};

}  // namespace ui
