// The add-gateway dialog (dialog 137): name, serial number, account and password of a
// new saved gateway.
#pragma once

#include <QDialog>

namespace varaved {

struct GatewayList;

class CUidAdd : public QDialog {
    Q_OBJECT

  public:
    explicit CUidAdd(GatewayList& gateways, QWidget* parent = nullptr);

    // Runs the dialog with empty fields, as a fresh window would have them; returns
    // kIdOk when a gateway was added and saved, else kIdCancel.
    int DoModal();

    void OnOkClicked();
    void OnCancelClicked();

    QWidget* GetDlgItem(int id) const;
    QString GetDlgItemText(int id) const;
    void SetDlgItemText(int id, const QString& text);

  protected:
    void reject() override;  // Escape and the close box: Cancel

  private:
    GatewayList& m_gateways;
};

}  // namespace varaved
