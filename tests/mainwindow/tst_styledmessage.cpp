/*
 * Checks the modal box that showStyledMessage puts up, for two icons, with and without a parent.
 * The call does not return while the box is open, so closeNextBox arms a timer first; that timer
 * finds the box from inside its event loop, copies what it shows into a SeenBox and clicks Ok. The
 * test then compares the copy, the application style and what is left under the parent window.
 */
#include "mainwindow/styledmessage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QtTest>

class TestStyledMessage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void colourByIcon_data();
    void colourByIcon();
};

namespace {

// Values are copied while the box is open, since it may be gone once showStyledMessage returns.
struct SeenBox {
    bool shown = false;
    QString title, text, style, styleSheet;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QColor buttonText, labelText;
    Qt::WindowFlags flags;
    // Just the count is compared later; the pointers must not be followed after the box closes.
    QList<QAbstractButton*> buttons;
    QWidget* parent = nullptr;
};

// Closes the next modal message box as soon as it runs, noting what it showed.
void closeNextBox(SeenBox* seen)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before the click below, so no later tick writes to seen, which lies on the
        // caller's stack.
        poll->stop();
        poll->deleteLater();
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->flags = box->windowFlags();
        seen->styleSheet = box->styleSheet();
        seen->style = QApplication::style()->objectName();
        seen->buttons = box->buttons();
        seen->parent = box->parentWidget();
        seen->buttonText = box->buttons().value(0)->palette().color(QPalette::ButtonText);
        const auto labels = box->findChildren<QLabel*>();
        for (QLabel* label : labels) {
            // A box can also hold a label for its icon; matching the text picks the one with the
            // message.
            if (label->text() == box->text())
                seen->labelText = label->palette().color(QPalette::WindowText);
        }
        box->button(QMessageBox::Ok)->click();
    });
    poll->start();
}

} // namespace

void TestStyledMessage::initTestCase()
{
    // Starting from another style lets the check for Fusion in the first row prove that showing
    // the box switched it.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
    QCOMPARE(QApplication::style()->objectName().toLower(), QStringLiteral("windows"));
}

void TestStyledMessage::colourByIcon_data()
{
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<bool>("withParent");
    QTest::newRow("information") << int(QMessageBox::Information) << "aqua" << true;
    QTest::newRow("critical") << int(QMessageBox::Critical) << "red" << false;
}

void TestStyledMessage::colourByIcon()
{
    QFETCH(int, icon);
    QFETCH(QString, colour);
    QFETCH(bool, withParent);

    QWidget window;
    SeenBox seen;
    // Has to come before the blocking call, which nothing else here would end.
    closeNextBox(&seen);
    showStyledMessage(
        withParent ? &window : nullptr, QStringLiteral("Título"), QStringLiteral("Texto"), QMessageBox::Icon(icon));

    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QStringLiteral("Título"));
    QCOMPARE(seen.text, QStringLiteral("Texto"));
    QCOMPARE(int(seen.icon), icon);
    QCOMPARE(seen.parent, withParent ? &window : nullptr);
    QCOMPARE(seen.buttons.size(), 1);
    QVERIFY(seen.flags.testFlag(Qt::FramelessWindowHint));
    // From the first box on, the application is drawn with Fusion.
    QCOMPARE(seen.style.toLower(), QStringLiteral("fusion"));
    QCOMPARE(QApplication::style()->objectName().toLower(), QStringLiteral("fusion"));
    // The frame and the button take the icon's colour; the hover colour is the same for both.
    QCOMPARE(seen.buttonText, QColor(colour));
    QCOMPARE(seen.labelText, QColor(Qt::white));
    // For the information row this counts "solid aqua", expected once for the frame and once for
    // the button.
    QCOMPARE(seen.styleSheet.count(QStringLiteral("solid ") + colour), 2);
    QVERIFY(seen.styleSheet.contains(QStringLiteral("#2196f3")));
    QVERIFY(!window.findChild<QMessageBox*>());
}

QTEST_MAIN(TestStyledMessage)
#include "tst_styledmessage.moc"
