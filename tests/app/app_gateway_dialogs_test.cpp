// The gateway manager and the add-gateway dialog on the application's gateway list.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <unistd.h>

#include "app/dialog_template.h"
#include "app/translation.h"
#include "app_window_test_support.h"

using namespace varaved;
using namespace varaved::app_test;

namespace {

// Collects one column's text from every top-level row, top to bottom, so the row order can be
// compared.
QStringList column(const CUidMng& manager, int index) {
    QStringList texts;
    for (int i = 0; i < manager.m_list->topLevelItemCount(); ++i)
        texts << manager.m_list->topLevelItem(i)->text(index);
    return texts;
}

// Only fills the four edits; nothing is checked until OK is pressed.
void type_gateway(CUidAdd& add, const char* name, const char* serial, const char* account,
                  const char* password) {
    add.SetDlgItemText(IDC_ADD_NAME, qs(name));
    add.SetDlgItemText(IDC_ADD_SERIAL, qs(serial));
    add.SetDlgItemText(IDC_ADD_ACCOUNT, qs(account));
    add.SetDlgItemText(IDC_ADD_PASSWORD, qs(password));
}

// Runs the add dialog from the manager's "添加" button, typing into it once it is open
// and pressing "确定".
void add_through_manager(Dialogs& app, const char* name, const char* serial, const char* account,
                         const char* password) {
    // A zero-delay shot waits in the queue until the modal loop started by the button click runs.
    // The typing therefore happens while the dialog is open.
    QTimer::singleShot(0, &app.add, [&app, name, serial, account, password] {
        type_gateway(app.add, name, serial, account, password);
        qobject_cast<QPushButton*>(app.add.GetDlgItem(kIdOk))->click();
        // If OK left the dialog open (a refused entry), cancelling ends the modal loop, so the
        // click below returns and the test goes on.
        if (app.add.isVisible()) app.add.done(kIdCancel);  // refused: leave the test
    });
    // The click returns only after the dialog has closed, so the manager has already handled the
    // add or the cancel.
    qobject_cast<QPushButton*>(app.manager.GetDlgItem(IDC_ADD_GATEWAY))->click();
}

}  // namespace

class GatewayDialogsTest : public QObject {
    Q_OBJECT

  private slots:
    // The seed's Chinese words: what the window shows in a zh locale.
    void initTestCase() { QVERIFY(use_language(Language::kChinese)); }

    void init() {
        // Each test starts with no stored settings and a fresh tunnel double, so a hive written by
        // one test cannot reach the next.
        clear_settings();
        tunnel_double::reset();
    }

    // Checks both dialog templates. DialogUnits converts template units with each dialog's own
    // font, so the expected pixel sizes follow the font in use.
    void templates_135_and_137() {
        Dialogs app;
        app.manager.OnInitDialog();
        QCOMPARE(app.manager.windowTitle(), qs("网关管理"));
        DialogUnits manager_units(app.manager.font());
        QCOMPARE(app.manager.size(), QSize(manager_units.x(355), manager_units.y(178)));
        QCOMPARE(app.manager.m_list->geometry(), manager_units.rect(0, 0, 282, 178));
        QCOMPARE(app.manager.GetDlgItem(IDC_ADD_GATEWAY)->geometry(),
                 manager_units.rect(293, 15, 50, 14));
        QCOMPARE(app.manager.GetDlgItem(IDC_DELETE_GATEWAYS)->geometry(),
                 manager_units.rect(293, 35, 50, 14));
        QCOMPARE(qobject_cast<QPushButton*>(app.manager.GetDlgItem(IDC_ADD_GATEWAY))->text(),
                 qs("添加"));
        QCOMPARE(qobject_cast<QPushButton*>(app.manager.GetDlgItem(IDC_DELETE_GATEWAYS))->text(),
                 qs("删除"));
        QTreeWidgetItem* header = app.manager.m_list->headerItem();
        QCOMPARE(header->text(0), qs("名称"));
        QCOMPARE(header->text(1), qs("序列号"));
        QCOMPARE(header->text(2), qs("帐号"));
        // Column widths are compared in pixels, not in dialog units.
        QCOMPARE(app.manager.m_list->columnWidth(0), 130);
        QCOMPARE(app.manager.m_list->columnWidth(1), 150);
        QCOMPARE(app.manager.m_list->columnWidth(2), 120);
        QCOMPARE(app.manager.m_list->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(app.manager.m_list->selectionBehavior(), QAbstractItemView::SelectRows);

        QCOMPARE(app.add.windowTitle(), qs("添加网关"));
        DialogUnits add_units(app.add.font());
        QCOMPARE(app.add.size(), QSize(add_units.x(219), add_units.y(133)));
        const struct {
            int id;
            QRect at;
        } edits[] = {{IDC_ADD_NAME, {83, 16, 105, 14}},
                     {IDC_ADD_SERIAL, {83, 36, 105, 14}},
                     {IDC_ADD_ACCOUNT, {83, 57, 105, 14}},
                     {IDC_ADD_PASSWORD, {83, 81, 105, 14}}};
        for (const auto& item : edits) {
            auto* field = qobject_cast<QLineEdit*>(app.add.GetDlgItem(item.id));
            QVERIFY(field != nullptr);
            QCOMPARE(field->echoMode(), QLineEdit::Normal);  // the password too
            QCOMPARE(field->geometry(),
                     add_units.rect(item.at.x(), item.at.y(), item.at.width(), item.at.height()));
        }
        QCOMPARE(qobject_cast<QPushButton*>(app.add.GetDlgItem(kIdOk))->text(), qs("确定"));
        QVERIFY(qobject_cast<QPushButton*>(app.add.GetDlgItem(kIdOk))->isDefault());
        QCOMPARE(qobject_cast<QPushButton*>(app.add.GetDlgItem(kIdCancel))->text(), qs("取消"));
        QStringList labels;
        for (QLabel* label : app.add.findChildren<QLabel*>()) {
            labels << label->text();
            // Each label must be wide enough for its text in the current font, so no Chinese
            // caption is clipped; the failure message is the label's text.
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->text()));
        }
        QCOMPARE(labels, QStringList({qs("名称备注："), qs("网关序列号："), qs("客户端帐号："),
                                      qs("客户端密码：")}));
    }

    // Adds A, then B, through the manager. B must appear at the top. A third add named A must be
    // refused with one message, and both the count and the rows must stay at two.
    void add_shows_newest_first_and_refuses_a_duplicate_name() {
        MessageRecorder messages;
        Dialogs app;
        app.manager.OnInitDialog();
        add_through_manager(app, "A", "GW1", "alice", "pw1");
        add_through_manager(app, "B", "GW2", "bob", "pw2");
        QCOMPARE(column(app.manager, 0), QStringList({"B", "A"}));
        QCOMPARE(column(app.manager, 1), QStringList({"GW2", "GW1"}));
        QCOMPARE(column(app.manager, 2), QStringList({"bob", "alice"}));
        QVERIFY(messages.texts.empty());

        add_through_manager(app, "A", "GW3", "carol", "pw3");
        // Only the name decides: serial GW3 and account carol differ from the stored A, yet the
        // entry is still refused.
        QCOMPARE(messages.texts, std::vector<std::string>{"名称已存在，请勿重复添加!"});
        QCOMPARE(app.gateways.count, 2);
        QCOMPARE(column(app.manager, 0), QStringList({"B", "A"}));

        // The dialog opens empty every time.
        QTimer::singleShot(0, &app.add, [&app] {
            QCOMPARE(app.add.GetDlgItemText(IDC_ADD_NAME), QString());
            app.add.done(kIdCancel);
        });
        // DoModal returns the code passed to done, here kIdCancel, which shows that the queued
        // check ran while the dialog was open.
        QCOMPARE(app.add.DoModal(), static_cast<int>(kIdCancel));
    }

    // Each row leaves one field empty and fills the fields before it. The expected message names
    // that field, so the checks run name, serial, account, password and stop at the first empty
    // one.
    void add_checks_fields_in_order_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("all empty") << ""
                                   << ""
                                   << ""
                                   << "" << qs("请输入名称!");
        QTest::newRow("no serial") << "n"
                                   << ""
                                   << ""
                                   << "" << qs("请输入网关序列号!");
        // The password is filled while the account is empty, so the account message must come
        // before any password check.
        QTest::newRow("no account") << "n"
                                    << "GW1"
                                    << ""
                                    << "pw" << qs("请输入客户端帐号!");
        QTest::newRow("no password") << "n"
                                     << "GW1"
                                     << "acc"
                                     << "" << qs("请输入客户端密码!");
    }

    // Calls OnOkClicked directly, without a modal loop. A refused entry shows exactly one message,
    // keeps the dialog open with its typed text, adds nothing and writes no hive file.
    void add_checks_fields_in_order() {
        QFETCH(QString, name);
        QFETCH(QString, serial);
        QFETCH(QString, account);
        QFETCH(QString, password);
        QFETCH(QString, message);
        MessageRecorder messages;
        Dialogs app;
        app.add.show();
        type_gateway(app.add, name.toUtf8(), serial.toUtf8(), account.toUtf8(), password.toUtf8());
        app.add.OnOkClicked();
        QCOMPARE(messages.texts.size(), size_t{1});
        QCOMPARE(qs(messages.texts[0].c_str()), message);
        QVERIFY(app.add.isVisible());  // stays open with the fields as typed
        QCOMPARE(app.add.GetDlgItemText(IDC_ADD_NAME), name);
        QCOMPARE(app.gateways.count, 0);
        // The hive file is still absent, so validation stopped before any settings were written.
        QVERIFY(::access(hive_path().c_str(), F_OK) != 0);
    }

    void add_cuts_fields_and_says_when_the_list_is_full() {
        MessageRecorder messages;
        Dialogs app;
        app.add.show();
        // 120 name bytes and 40 serial bytes exceed the 100- and 32-byte fields. Each is cut to
        // size - 1 bytes so the NUL fits: 99 and 31.
        type_gateway(app.add, QByteArray(120, 'n'), QByteArray(40, 's'), "acc", "pw");
        app.add.OnOkClicked();
        QCOMPARE(app.gateways.count, 1);
        QCOMPARE(QByteArray(app.gateways.entries[0].name), QByteArray(99, 'n'));
        QCOMPARE(QByteArray(app.gateways.entries[0].serial), QByteArray(31, 's'));
        // A successful add closes the dialog with kIdOk.
        QCOMPARE(app.add.result(), static_cast<int>(kIdOk));

        // Slots 1 to 199 get names "1" to "199", so none clashes with the 99-byte name, and all
        // 200 slots end up in use.
        for (int i = 1; i < kMaxGateways; ++i) {
            QVERIFY(app.gateways.Add("S", "a", "p", QByteArray::number(i).constData()));
        }
        app.add.show();
        type_gateway(app.add, "one more", "S", "a", "p");
        app.add.OnOkClicked();
        // "one more" is a new name, so the refusal must come from the full list, with its own
        // message rather than the duplicate one.
        QCOMPARE(messages.texts, std::vector<std::string>{"网关列表已满，无法添加!"});
        QVERIFY(app.add.isVisible());
        QCOMPARE(app.gateways.count, kMaxGateways);
    }

    void cancel_stores_nothing() {
        Dialogs app;
        QTimer::singleShot(0, &app.add, [&app] {
            type_gateway(app.add, "n", "GW1", "a", "p");
            // Escape closes the dialog as cancelled; neither the list nor the hive file may
            // change.
            QTest::keyClick(&app.add, Qt::Key_Escape);
        });
        QCOMPARE(app.add.DoModal(), static_cast<int>(kIdCancel));
        QCOMPARE(app.gateways.count, 0);
        QVERIFY(::access(hive_path().c_str(), F_OK) != 0);
    }

    void delete_ticked_rows_by_serial_and_account() {
        Dialogs app;
        // Three entries share GW1 and a under different names. Rows show newest first, so row 0 is
        // "three" and row 3 is "one".
        QVERIFY(app.gateways.Add("GW1", "a", "p", "one"));
        QVERIFY(app.gateways.Add("GW1", "a", "p", "two"));
        QVERIFY(app.gateways.Add("GW2", "b", "p", "other"));
        QVERIFY(app.gateways.Add("GW1", "a", "p", "three"));
        app.manager.OnInitDialog();
        QCOMPARE(column(app.manager, 0), QStringList({"three", "other", "two", "one"}));

        // Nothing ticked: nothing changes and nothing is written.
        QVERIFY(::unlink(hive_path().c_str()) == 0);
        qobject_cast<QPushButton*>(app.manager.GetDlgItem(IDC_DELETE_GATEWAYS))->click();
        QCOMPARE(app.manager.m_list->topLevelItemCount(), 4);
        QVERIFY(::access(hive_path().c_str(), F_OK) != 0);

        // Ticking two of the three rows that share serial and account deletes all three.
        app.manager.OnListClicked(0);
        app.manager.OnListClicked(3);
        qobject_cast<QPushButton*>(app.manager.GetDlgItem(IDC_DELETE_GATEWAYS))->click();
        QCOMPARE(column(app.manager, 0), QStringList({"other"}));
        GatewayList stored;
        // A new list loaded from disk holds only the live entry, because deleted slots are left
        // out when saving.
        QCOMPARE(stored.Load(), 1);
        QCOMPARE(QByteArray(stored.entries[0].name), QByteArray("other"));
        // Adding a name a deleted gateway had works at once.
        QVERIFY(app.gateways.Add("GW3", "c", "p", "one"));
    }

    void clicks_toggle_ticks() {
        Dialogs app;
        QVERIFY(app.gateways.Add("GW1", "a", "p", "one"));
        QVERIFY(app.gateways.Add("GW2", "b", "p", "two"));
        app.manager.OnInitDialog();
        app.manager.show();
        QTreeWidget* list = app.manager.m_list;
        QWidget* rows = list->viewport();
        // Row centres are taken in viewport coordinates, which is what the mouse clicks on the
        // viewport use.
        QPoint first = list->visualItemRect(list->topLevelItem(0)).center();
        QPoint second = list->visualItemRect(list->topLevelItem(1)).center();
        // A click anywhere on a row toggles its tick; the second click clears it.
        QTest::mouseClick(rows, Qt::LeftButton, {}, first);
        QTest::mouseClick(rows, Qt::LeftButton, {}, second);
        QVERIFY(app.manager.GetCheck(0));
        QVERIFY(app.manager.GetCheck(1));
        QTest::mouseClick(rows, Qt::LeftButton, {}, second);
        QVERIFY(!app.manager.GetCheck(1));
        // A click below the rows clears every tick.
        QTest::mouseClick(rows, Qt::LeftButton, {}, first);
        QTest::mouseClick(rows, Qt::LeftButton, {}, second);
        // A point 3 pixels above the viewport's bottom lies below both rows, on no item.
        QTest::mouseClick(rows, Qt::LeftButton, {}, QPoint(5, rows->height() - 3));
        QVERIFY(!app.manager.GetCheck(0));
        QVERIFY(!app.manager.GetCheck(1));
        QCOMPARE(app.manager.OnListClicked(0), 0);
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test; a slot ending in _data
// feeds rows to the test of the same name.
QTEST_MAIN(GatewayDialogsTest)
#include "app_gateway_dialogs_test.moc"
