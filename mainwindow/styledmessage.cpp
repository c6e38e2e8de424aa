/*
 * Builds a message box, styles it by severity and blocks in exec() until it is closed. The box
 * belongs to parent meanwhile, so a guarded pointer tracks whether it still exists afterwards.
 */
#include "mainwindow/styledmessage.h"

#include <QApplication>
#include <QPointer>
#include <QStyleFactory>

void showStyledMessage(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon)
{
    // On the heap and guarded: the parent may be destroyed while the box runs.
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setText(text);
    box->setWindowTitle(title);
    box->setIcon(icon);

    const QString colour = icon == QMessageBox::Critical ? QStringLiteral("red") : QStringLiteral("aqua");

    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // A single arg() fills every %1, so Critical turns the box's border and the button's text and
    // border red together.
    box->setStyleSheet(QStringLiteral("QMessageBox { background-color: #121212; border: 2px solid %1; }\n"
                                      "QLabel { color: white; font: bold 10pt 'Segoe UI'; }\n"
                                      "QPushButton { background-color: transparent; color: %1; border: 2px solid %1;"
                                      " border-radius: 6px; padding: 4px 10px; }\n"
                                      "QPushButton:hover { color: #2196f3; border-color: #2196f3; font-size: 11pt; }")
                           .arg(colour));
    box->exec();
    // If the parent took the box with it, the guard is null by now and the delete does nothing.
    delete box.data();
}
