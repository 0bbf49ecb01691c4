#include "app/uid_mng.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include "app/dialog_template.h"
#include "app/resource.h"
#include "settings/gateway_list.h"
#include "app/texts.h"
#include "app/translation.h"
#include "app/uid_add.h"

namespace varaved {
namespace {

enum Column { kNameColumn = 0, kSerialColumn = 1, kAccountColumn = 2 };

}  // namespace

// Dialog template 135: "MS Shell Dlg" 8 points, 355 x 178 units, caption with system
// menu, modal frame, no minimise box.
CUidMng::CUidMng(GatewayList& gateways, CUidAdd& add_dialog, QWidget* parent)
    : QDialog(parent), m_gateways(gateways), m_addDialog(add_dialog) {
    setWindowTitle(tr_text(text::kManagerCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(dialog_font(8));
    DialogUnits units(font());
    setFixedSize(units.x(355), units.y(178));

    // A report view: single selection, kept visible, with a border.
    m_list = place_control(this, units, IDC_GATEWAY_LIST, new QTreeWidget, 0, 0, 282, 178);
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->header()->setSectionsMovable(false);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->viewport()->installEventFilter(this);

    auto* add = place_control(this, units, IDC_ADD_GATEWAY,
                              new QPushButton(tr_text(text::kAddButton)), 293, 15, 50, 14);
    auto* remove = place_control(this, units, IDC_DELETE_GATEWAYS,
                                 new QPushButton(tr_text(text::kDeleteButton)), 293, 35, 50, 14);
    for (QPushButton* button : {add, remove}) button->setAutoDefault(false);
    connect(add, &QPushButton::clicked, this, &CUidMng::OnAddClicked);
    connect(remove, &QPushButton::clicked, this, &CUidMng::OnDeleteClicked);
}

int CUidMng::DoModal() {
    OnInitDialog();
    return exec();
}

bool CUidMng::OnInitDialog() {
    // Check boxes and full-row selection; three left-aligned columns, widths in pixels.
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setAllColumnsShowFocus(true);
    m_list->setColumnCount(3);
    m_list->setHeaderLabels(
        {tr_text(text::kNameColumn), tr_text(text::kSerialColumn), tr_text(text::kAccountColumn)});
    m_list->setColumnWidth(kNameColumn, 130);
    m_list->setColumnWidth(kSerialColumn, 150);
    m_list->setColumnWidth(kAccountColumn, 120);
    FillList();
    return true;
}

void CUidMng::FillList() {
    m_list->clear();
    // Each entry goes in at the top, so the newest gateway comes first. Passwords are
    // never shown.
    for (int i = 0; i < m_gateways.count; ++i) {
        const GatewayEntry& entry = m_gateways.entries[i];
        if (entry.deleted != 0) continue;
        auto* row = new QTreeWidgetItem;
        row->setText(kNameColumn, ui_text(entry.name));
        row->setText(kSerialColumn, ui_text(entry.serial));
        row->setText(kAccountColumn, ui_text(entry.account));
        // The tick is drawn by the list but toggled only by OnListClicked, which takes
        // a click anywhere on the row.
        row->setData(kNameColumn, Qt::CheckStateRole, Qt::Unchecked);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_list->insertTopLevelItem(0, row);
    }
}

void CUidMng::OnAddClicked() {
    if (m_addDialog.DoModal() == kIdOk) FillList();
}

void CUidMng::OnDeleteClicked() {
    int calls = 0;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        if (!GetCheck(i)) continue;
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        // Deleting goes by serial and account: every entry sharing them goes too.
        m_gateways.Delete(row->text(kSerialColumn).toUtf8().constData(),
                          row->text(kAccountColumn).toUtf8().constData());
        ++calls;
    }
    if (calls > 0) FillList();
}

int CUidMng::OnListClicked(int row) {
    // Below the rows the index is -1, which reads as ticked: such a click clears
    // every tick.
    SetCheck(row, !GetCheck(row));
    return 0;
}

bool CUidMng::GetCheck(int row) const {
    if (row < 0) return true;
    QTreeWidgetItem* item = m_list->topLevelItem(row);
    return item != nullptr && item->checkState(kNameColumn) == Qt::Checked;
}

void CUidMng::SetCheck(int row, bool ticked) {
    Qt::CheckState state = ticked ? Qt::Checked : Qt::Unchecked;
    if (row >= 0) {
        if (QTreeWidgetItem* item = m_list->topLevelItem(row))
            item->setCheckState(kNameColumn, state);
        return;
    }
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        m_list->topLevelItem(i)->setCheckState(kNameColumn, state);
}

bool CUidMng::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_list->viewport()) return QDialog::eventFilter(watched, event);
    // One click notification per click: the release that ends a double click is not
    // a second one.
    if (event->type() == QEvent::MouseButtonDblClick) {
        m_afterDoubleClick = true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && !m_afterDoubleClick) {
            QModelIndex index = m_list->indexAt(mouse->position().toPoint());
            OnListClicked(index.isValid() ? index.row() : -1);
        }
        m_afterDoubleClick = false;
    }
    return QDialog::eventFilter(watched, event);
}

QWidget* CUidMng::GetDlgItem(int id) const {
    return dialog_item(this, id);
}

}  // namespace varaved
