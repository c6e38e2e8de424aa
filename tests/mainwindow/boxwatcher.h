#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

// Closes every modal message box as soon as it runs, noting what it showed:
// the styled box blocks in its own event loop until someone answers it.
class BoxWatcher final {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QPointer<QWidget> parent;
        bool hadParent = false;
        bool parentVisible = false;
    };

    BoxWatcher()
    {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            Box seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.parent = box->parentWidget();
            seen.hadParent = box->parentWidget() != nullptr;
            seen.parentVisible = seen.parent && seen.parent->isVisible();
            boxes << seen;
            box->button(QMessageBox::Ok)->click();
        });
        m_poll.start();
    }

    QList<Box> boxes;

private:
    QTimer m_poll;
};
