// What the window tests share: a recorder in place of the message box, and the
// application's objects around a main window.
#pragma once

#include <QtTest>

#include <memory>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "settings/gateway_list.h"
#include "app/uid_add.h"
#include "app/uid_mng.h"
#include "app_test_env.h"
#include "tunnel_double.h"

namespace varaved::app_test {

// Records every message instead of showing it; questions get `answer`.
struct MessageRecorder {
    std::vector<std::string> texts;
    std::vector<MessageKind> kinds;
    int answer = kIdOk;

    MessageRecorder() {
        SetMessageBoxHook([this](QWidget*, const char* text, MessageKind kind) {
            texts.emplace_back(text);
            kinds.push_back(kind);
            return kind == MessageKind::kOkCancel ? answer : kIdOk;
        });
    }
    ~MessageRecorder() { SetMessageBoxHook(nullptr); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;
};

// The gateway list and dialogs the application object would own.
struct Dialogs {
    GatewayList gateways;
    CUidAdd add{gateways};
    CUidMng manager{gateways, add};

    std::unique_ptr<CMainDlg> main_window(const MainWindowOptions& options = {}) {
        return std::make_unique<CMainDlg>(gateways, manager, options);
    }
};

inline QString qs(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace varaved::app_test
