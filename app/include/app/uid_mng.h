// The gateway manager (dialog 135): the saved gateways in a list with check boxes,
// newest first, with buttons to add one and to delete the ticked ones.
#pragma once

#include <QDialog>

class QTreeWidget;

namespace varaved {

struct GatewayList;
class CUidAdd;

class CUidMng : public QDialog {
    Q_OBJECT

  public:
    CUidMng(GatewayList& gateways, CUidAdd& add_dialog, QWidget* parent = nullptr);

    // Initialises and runs the dialog modally; returns how it ended.
    int DoModal();
    bool OnInitDialog();

    void FillList();
    void OnAddClicked();
    void OnDeleteClicked();
    // A click on row `row` of the list, -1 for a click below the rows. Returns 0: the
    // click is handled here, not by the list.
    int OnListClicked(int row);

    // The list's tick of row `row`; -1 asks about every row, and reads as ticked.
    bool GetCheck(int row) const;
    // Sets the tick of row `row`; -1 sets every row's.
    void SetCheck(int row, bool ticked);

    QWidget* GetDlgItem(int id) const;

    QTreeWidget* m_list = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    GatewayList& m_gateways;
    CUidAdd& m_addDialog;
    bool m_afterDoubleClick = false;
};

}  // namespace varaved
