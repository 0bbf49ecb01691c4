/*
 * Shows the program's modal messages. ShowMessage traces each text, then hands it to the installed
 * hook if one is set, or else builds a platform message box with a translated title and translated
 * button captions. SetMessageBoxHook swaps the hook and returns the one it replaced, so a caller
 * can put that one back later.
 */
#include "app/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>

#include "app/resource.h"
#include "app/texts.h"
#include "app/translation.h"
#include "app/trace.h"

namespace varaved {
namespace {

MessageBoxHook& hook() {
    // A function-local static, default-constructed on first use, so it exists before any caller
    // installs a hook.
    static MessageBoxHook installed;
    return installed;
}

int show_box(QWidget* parent, const char* text, MessageKind kind) {
    // The platform's message box marks a plain notice with the exclamation icon.
    QMessageBox::Icon icon =
        kind == MessageKind::kError ? QMessageBox::Critical : QMessageBox::Warning;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (kind == MessageKind::kOkCancel) buttons |= QMessageBox::Cancel;
    QMessageBox box(icon, tr_text(text::kMessageBoxTitle), QString::fromUtf8(text),
                    buttons, parent);
    box.button(QMessageBox::Ok)->setText(tr_text(text::kOk));
    if (kind == MessageKind::kOkCancel)
        box.button(QMessageBox::Cancel)->setText(tr_text(text::kCancel));
    // Only the Ok button gives kIdOk; any other result of exec is reported as kIdCancel.
    return box.exec() == QMessageBox::Ok ? kIdOk : kIdCancel;
}

}  // namespace

int ShowMessage(QWidget* parent, const char* text, MessageKind kind) {
    app_trace("message", text);
    if (hook()) return hook()(parent, text, kind);
    return show_box(parent, text, kind);
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook replacement) {
    MessageBoxHook previous = std::move(hook());
    hook() = std::move(replacement);
    return previous;
}

}  // namespace varaved
