#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The launcher's dark, frameless, modal message box: the frame and the button
// take "red" for errors and "aqua" otherwise. Returns when the box is closed.
// From the first box on, the whole application is drawn with the Fusion style.
void showStyledMessage(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon);
