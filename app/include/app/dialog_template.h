// Building dialogs from their templates: controls are placed in dialog units, which
// the platform converts to pixels with the dialog font's metrics, so a dialog keeps its
// proportions with whatever font it gets. Controls carry their numeric ids.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>

class QWidget;

namespace varaved {

// The templates ask for "MS Shell Dlg", which Linux does not have; a CJK sans-serif
// face stands in so that the Chinese texts render (fonts-noto-cjk).
QFont dialog_font(int points);

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    // The average character width and the character height in pixels, measured as the
    // platform measures them: the width of "A".."Z" "a".."z" over 26, halved with
    // rounding up, and the font's full height.
    int base_x() const { return base_x_; }
    int base_y() const { return base_y_; }

    QRect rect(int x, int y, int width, int height) const;
    int x(int units) const;
    int y(int units) const;

  private:
    int base_x_;
    int base_y_;
};

// Places `control` on `dialog` at the template position and gives it its id
// (no id: 0, as for labels). Returns the control.
template <typename Control>
Control* place_control(QWidget* dialog, const DialogUnits& units, int id, Control* control, int x,
                       int y, int width, int height);

// The dialogs' texts are UTF-8.
inline QString ui_text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

void set_control_id(QWidget* control, int id);
int control_id(const QWidget* control);
// The child of `dialog` with this id, or null.
QWidget* dialog_item(const QWidget* dialog, int id);
// The text of an edit or a button by its id; empty for anything else.
QString dialog_item_text(const QWidget* dialog, int id);
void set_dialog_item_text(const QWidget* dialog, int id, const QString& text);

template <typename Control>
Control* place_control(QWidget* dialog, const DialogUnits& units, int id, Control* control, int x,
                       int y, int width, int height) {
    control->setParent(dialog);
    control->setGeometry(units.rect(x, y, width, height));
    if (id != 0) set_control_id(control, id);
    return control;
}

}  // namespace varaved
