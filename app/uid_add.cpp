/*
 * Dialog for adding one gateway entry. The constructor lays out four labelled edits and Ok and
 * Cancel buttons in dialog units. DoModal clears the edits and focuses the name before running the
 * dialog. Ok checks that each field is filled and reports the first empty one; otherwise it adds
 * the entry to the shared GatewayList and closes with kIdOk. Cancel, and a close through reject,
 * end with kIdCancel.
 */
#include "app/uid_add.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/dialog_template.h"
#include "app/message_box.h"
#include "app/resource.h"
#include "settings/gateway_list.h"
#include "app/texts.h"
#include "app/translation.h"

namespace varaved {
// Dialog template 137: "MS Shell Dlg" 8 points, 219 x 133 units, caption with system
// menu, modal frame.
CUidAdd::CUidAdd(GatewayList& gateways, QWidget* parent) : QDialog(parent), m_gateways(gateways) {
    setWindowTitle(tr_text(text::kAddCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(dialog_font(8));
    DialogUnits units(font());
    // The fixed size is converted from dialog units through the font, so it follows the font's
    // size.
    setFixedSize(units.x(219), units.y(133));

    auto label = [&](const char* caption, int x, int y, int width, int height) {
        place_control(this, units, 0, new QLabel(tr_text(caption)), x, y, width, height);
    };
    auto edit = [&](int id, int x, int y) {
        place_control(this, units, id, new QLineEdit, x, y, 105, 14);
    };
    label(text::kNameLabel, 36, 17, 41, 8);
    edit(IDC_ADD_NAME, 83, 16);
    label(text::kSerialLabel, 29, 39, 58, 8);
    edit(IDC_ADD_SERIAL, 83, 36);
    label(text::kAccountLabel, 29, 61, 59, 8);
    edit(IDC_ADD_ACCOUNT, 83, 57);
    label(text::kPasswordLabel, 29, 84, 58, 8);
    edit(IDC_ADD_PASSWORD, 83, 81);  // shown in clear: the user types it for a record
    auto* ok =
        place_control(this, units, kIdOk, new QPushButton(tr_text(text::kOk)), 51, 109, 50, 14);
    ok->setDefault(true);
    auto* cancel = place_control(this, units, kIdCancel, new QPushButton(tr_text(text::kCancel)),
                                 117, 109, 50, 14);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &CUidAdd::OnOkClicked);
    connect(cancel, &QPushButton::clicked, this, &CUidAdd::OnCancelClicked);
}

int CUidAdd::DoModal() {
    // Cleared on every call, so a dialog shown again starts empty instead of keeping the last
    // entry's text.
    for (int id : {IDC_ADD_NAME, IDC_ADD_SERIAL, IDC_ADD_ACCOUNT, IDC_ADD_PASSWORD})
        SetDlgItemText(id, {});
    GetDlgItem(IDC_ADD_NAME)->setFocus();
    return exec();
}

void CUidAdd::OnOkClicked() {
    QByteArray serial = GetDlgItemText(IDC_ADD_SERIAL).toUtf8();
    QByteArray account = GetDlgItemText(IDC_ADD_ACCOUNT).toUtf8();
    QByteArray password = GetDlgItemText(IDC_ADD_PASSWORD).toUtf8();
    QByteArray name = GetDlgItemText(IDC_ADD_NAME).toUtf8();
    // Holds references to the byte arrays above, so it must not outlive them; the array's order
    // decides which message shows when several fields are empty.
    const struct {
        const QByteArray& field;
        const char* message;
    } required[] = {{name, tr_utf8(text::kEnterName)},
                    {serial, tr_utf8(text::kEnterSerial)},
                    {account, tr_utf8(text::kEnterAccount)},
                    {password, tr_utf8(text::kEnterPassword)}};
    for (const auto& check : required) {
        if (check.field.isEmpty()) {
            ShowMessage(this, check.message);
            return;
        }
    }
    if (!m_gateways.Add(serial.constData(), account.constData(), password.constData(),
                        name.constData())) {
        // Add refuses a name in use, and an entry the full list has no room for.
        ShowMessage(this, m_gateways.HasName(name.constData()) ? tr_utf8(text::kNameExists)
                                                               : tr_utf8(text::kGatewayListFull));
        return;
    }
    // On every failure above the dialog stays open, keeping the typed values for correction.
    done(kIdOk);
}

void CUidAdd::OnCancelClicked() {
    done(kIdCancel);
}

// Escape and the window's close button arrive here and end the same way as Cancel.
void CUidAdd::reject() {
    OnCancelClicked();
}

QWidget* CUidAdd::GetDlgItem(int id) const {
    return dialog_item(this, id);
}

QString CUidAdd::GetDlgItemText(int id) const {
    return dialog_item_text(this, id);
}

void CUidAdd::SetDlgItemText(int id, const QString& text) {
    set_dialog_item_text(this, id, text);
}

}  // namespace varaved
