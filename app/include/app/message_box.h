// The application's message box. Every message of the window layer goes through
// ShowMessage, so that tests can put a recorder in place of the modal box.
#pragma once

#include <functional>

class QWidget;

namespace varaved {

enum class MessageKind {
    kNotice,    // OK only
    kError,     // OK only, with the error icon
    kOkCancel,  // a question answered with OK or Cancel
};

// Returns kIdOk or kIdCancel (resource.h).
using MessageBoxHook = std::function<int(QWidget* parent, const char* text, MessageKind kind)>;

int ShowMessage(QWidget* parent, const char* text, MessageKind kind = MessageKind::kNotice);

// Replaces the box (null restores it); returns the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

}  // namespace varaved
