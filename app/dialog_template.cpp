/*
 * Turns dialog-template units into pixels using a font's measured average character width and
 * height, and tags controls with numeric ids. Each id is stored twice, as a property and as the
 * object name "control<id>". The lookups search only a dialog's direct children by that name, and
 * the text helpers act on line edits and buttons alone.
 */
#include "app/dialog_template.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLineEdit>
#include <QVariant>
#include <QWidget>

namespace varaved {
namespace {

constexpr const char* kIdProperty = "controlId";

// MulDiv: a * b / c rounded to the nearest integer, as the conversion rounds.
int mul_div(int a, int b, int c) {
    // Widened to long long so the product cannot overflow int; rounds half away from zero, e.g.
    // (7, 9, 4): (63 + 2) / 4 = 16, and (-7, 9, 4): -16.
    long long product = static_cast<long long>(a) * b;
    long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

QFont dialog_font(int points) {
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Droid Sans Fallback"),
                      QStringLiteral("Sans Serif")});
    font.setPointSize(points);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // E.g. an alphabet width of 364 px gives 364 / 26 = 14, then (14 + 1) / 2 = 7.
    base_x_ = (alphabet / 26 + 1) / 2;
    base_y_ = metrics.height();
}

int DialogUnits::x(int units) const {
    // Horizontal units are quarters of base_x, e.g. 50 units at base_x 7: (350 + 2) / 4 = 88 px.
    return mul_div(units, base_x_, 4);
}
int DialogUnits::y(int units) const {
    return mul_div(units, base_y_, 8);
}

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(width), y(height));
}

void set_control_id(QWidget* control, int id) {
    control->setProperty(kIdProperty, id);
    // dialog_item finds controls by this name, so a control placed on a nested widget is not
    // found.
    control->setObjectName(QStringLiteral("control%1").arg(id));
}

int control_id(const QWidget* control) {
    return control->property(kIdProperty).toInt();
}

QWidget* dialog_item(const QWidget* dialog, int id) {
    return dialog->findChild<QWidget*>(QStringLiteral("control%1").arg(id),
                                       Qt::FindDirectChildrenOnly);
}

QString dialog_item_text(const QWidget* dialog, int id) {
    QWidget* item = dialog_item(dialog, id);
    // A missing id gives null here, and qobject_cast of null is null, so the result is empty.
    if (auto* edit = qobject_cast<QLineEdit*>(item)) return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(item)) return button->text();
    return {};
}

void set_dialog_item_text(const QWidget* dialog, int id, const QString& text) {
    QWidget* item = dialog_item(dialog, id);
    if (auto* edit = qobject_cast<QLineEdit*>(item)) edit->setText(text);
    if (auto* button = qobject_cast<QAbstractButton*>(item)) button->setText(text);
}

}  // namespace varaved
