/*
 * Builds the launcher's main window and handles what the player does to it directly: dragging,
 * links, the tray menu and quitting. The constructor wires everything once, after which the window
 * reacts to signals: tray clicks lead to showMainWindow(), and status updates recolour lblPlayers.
 * Dragging runs through the three mouse handlers, which share dragging and dragPosition. The
 * process table factory is kept rather than a table, so closeLauncher() asks for a fresh one when
 * it ends the game's processes.
 */
#include "mainwindow/mainwindow.h"
#include "ui_mainwindow.h"

#include "platform/builtinvalues.h"
#include "platform/gamelayout.h"
#include "platform/processtable.h"
#include "platform/sampsettings.h"
#include "resources/launcherresources.h"
#include "slider/slider.h"
#include "status/sampstatus.h"

#include <QAction>
#include <QColor>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsDropShadowEffect>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(&ProcessTable::system, parent)
{
}

MainWindow::MainWindow(ProcessTableFactory processTables, QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , trayIcon(nullptr)
    , trayMenu(nullptr)
    , dragPosition(0, 0)
    , dragging(false)
    , processTables(std::move(processTables))
{
    // The form's images live in a static library.
    initLauncherResources();
    // Everything below reaches widgets through ui, so this has to come first. It also connects
    // slots named on_object_signal, which is how on_btnPlay_clicked() is attached without a
    // connect() here.
    ui->setupUi(this);

    auto* openAction = new QAction(QStringLiteral("Abrir Vendramoria"), this);
    auto* closeAction = new QAction(QStringLiteral("Cerrar Vendramoria"), this);
    connect(openAction, &QAction::triggered, this, &MainWindow::showMainWindow);
    connect(closeAction, &QAction::triggered, this, &MainWindow::closeLauncher);

    trayMenu = new QMenu(this);
    trayMenu->addAction(openAction);
    trayMenu->addSeparator();
    trayMenu->addAction(closeAction);

    trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/logolarge.png")), this);
    // on_btnPlay_clicked() looks the icon up with findChild() under this exact name; after a
    // rename it would get a null pointer.
    trayIcon->setObjectName(QStringLiteral("trayIcon"));
    trayIcon->setContextMenu(trayMenu);
    trayIcon->setVisible(true);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayActivated);

    ui->btnVersion->setToolTip(QStringLiteral("Versión ") + LauncherVersion());
    connect(ui->btnVersion, &QPushButton::clicked, this, [this] {
        showReleaseNotes(
            UpdateServerBaseUrl() + QStringLiteral("/updates/changelog.txt"), QStringLiteral("Última actualización"));
    });

    // Without a system title bar the player cannot move the window, which is why the mouse
    // handlers below do it.
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    ui->lblUser->setFixedSize(20, 20);
    ui->lblStatus->setFixedSize(20, 20);
    ui->lblUser->setScaledContents(true);
    ui->lblStatus->setScaledContents(true);

    auto* status = new SampStatus(this);
    // Connected before monitoring starts, so that not even an early result is missed.
    connect(status, &SampStatus::statusUpdated, this, &MainWindow::onStatusUpdated);
    status->startMonitoring(GameServerHost(), GameLayout::ServerPort);

    const QColor shadow(0, 0, 0, 255);
    for (QWidget* button : { ui->btnClose, ui->btnMinimize, ui->btnTiktok, ui->btnYoutube, ui->btnFacebook,
             ui->btnInstagram, ui->btnDiscord, ui->btnWeb, ui->btnVersion })
        applyShadow(button, shadow, 15);

    auto* slider = new Slider(this);
    slider->setFixedSize(1092, 423);
    ui->verticalLayout->addWidget(slider);

    // Quits straight away, without ending the game's processes first as closeLauncher() does.
    connect(ui->btnClose, &QPushButton::clicked, this, &QCoreApplication::quit);
    connect(ui->btnMinimize, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(ui->btnTiktok, &QPushButton::clicked, this, [this] { openLink(TiktokPageUrl()); });
    connect(ui->btnYoutube, &QPushButton::clicked, this, [this] { openLink(YoutubeChannelUrl()); });
    connect(ui->btnFacebook, &QPushButton::clicked, this, [this] { openLink(FacebookPageUrl()); });
    connect(ui->btnInstagram, &QPushButton::clicked, this, [this] { openLink(InstagramPageUrl()); });
    connect(ui->btnDiscord, &QPushButton::clicked, this, [this] { openLink(DiscordInviteUrl()); });
    connect(ui->btnWeb, &QPushButton::clicked, this, [this] { openLink(WebSiteUrl()); });

    // At this point playSettings still holds its built-in values. A later setPlaySettings()
    // changes where the play command writes the name but does not refill this field.
    const QString playerName
        = openSampSettings(playSettings.sampSettings)->value(QStringLiteral("PlayerName")).toString();
    if (!playerName.isEmpty())
        ui->txtUsuario->setText(playerName);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::applyShadow(QWidget* widget, QColor color, int blurRadius)
{
    // Qt lets an effect sit on just one widget and takes it off the first when it is set on a
    // second, so each call creates its own.
    auto* effect = new QGraphicsDropShadowEffect(this);
    effect->setBlurRadius(blurRadius);
    effect->setOffset(0, 0);
    effect->setColor(color);
    widget->setGraphicsEffect(effect);
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging = true;
        // The offset of the cursor inside the window, kept for the whole drag. With the window at
        // (100, 50) and a press at (130, 70) it is (30, 20); moving the cursor to (200, 90) then
        // puts the window at (170, 70).
        dragPosition = event->globalPos() - frameGeometry().topLeft();
        event->accept();
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent* event)
{
    // A move event reports no button of its own, so the held ones are read from buttons(). Asking
    // for the left one as well stops the drag if its release never reached this window.
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPos() - dragPosition);
        event->accept();
    }
}

void MainWindow::mouseReleaseEvent(QMouseEvent*)
{
    dragging = false;
}

void MainWindow::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect(), 15, 15);
    // The corners outside the path stay unpainted and, with the translucent background, show the
    // desktop behind them.
    painter.fillPath(shape, Qt::black);
    QMainWindow::paintEvent(event);
}

void MainWindow::showMainWindow()
{
    // show() alone would leave a minimized window minimized; showNormal() brings it back to its
    // former size.
    if (isMinimized())
        showNormal();
    else
        show();
    activateWindow();
}

void MainWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Trigger is a single click. A right click arrives as Context and falls through, leaving just
    // the menu to open.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
        showMainWindow();
}

void MainWindow::closeLauncher()
{
    // The game goes first so that the client cannot restart it.
    const std::unique_ptr<ProcessTable> table = processTables();
    for (const QString& image : { GameLayout::gameImage(), GameLayout::clientImage(), GameLayout::presenceImage() })
        table->endAll(image);
    if (trayIcon)
        trayIcon->setVisible(false);
    QCoreApplication::quit();
}

void MainWindow::onStatusUpdated(const QString& ping, const QString& status)
{
    // Both values have to match for the white offline label. A ping of "-" with another status
    // text still takes the green branch and shows that text.
    if (ping == QLatin1String("-") && status == QLatin1String("Servidor apagado")) {
        ui->lblPlayers->setStyleSheet(QStringLiteral("font: bold 10pt 'Segoe UI'; color: #FFFFFF;"));
        ui->lblPlayers->setText(QStringLiteral("Servidor apagado"));
    } else {
        ui->lblPlayers->setStyleSheet(QStringLiteral("font: bold 10pt 'Segoe UI'; color: #18FA50;"));
        ui->lblPlayers->setText(status);
    }
}

void MainWindow::openLink(const QString& url)
{
    QDesktopServices::openUrl(QUrl(url));
}
