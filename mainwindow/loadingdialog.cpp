/*
 * Drives the widgets of a frameless progress window. The constructor puts the starting texts and a
 * zeroed bar in place, the setters then replace one piece at a time, and reject() reports the
 * dismissal before the base class closes the dialog.
 */
#include "mainwindow/loadingdialog.h"
#include "ui_loadingdialog.h"

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QPixmap>

LoadingDialog::LoadingDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::LoadingDialog)
{
    ui->setupUi(this);

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The window itself paints no background, so the shadow around frameFondo can fade into the
    // desktop.
    setAttribute(Qt::WA_TranslucentBackground);

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(35);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 180));
    ui->frameFondo->setGraphicsEffect(shadow);

    ui->lblIcono->setScaledContents(true);
    ui->lblTitulo->setText(QStringLiteral("Conectando con Vendramoria Roleplay..."));
    ui->lblEstado->setText(QStringLiteral("Preparando entorno..."));
    ui->progressBar->setValue(0);
}

LoadingDialog::~LoadingDialog()
{
    delete ui;
}

void LoadingDialog::reject()
{
    emit closedByPlayer();
    QDialog::reject();
}

void LoadingDialog::setTitulo(const QString& text)
{
    ui->lblTitulo->setText(text);
}

void LoadingDialog::setIcono(const QString& path)
{
    const QPixmap pixmap(path);
    if (!pixmap.isNull())
        ui->lblIcono->setPixmap(pixmap);
}

void LoadingDialog::setEstado(const QString& text)
{
    ui->lblEstado->setText(text);
}

void LoadingDialog::setProgress(int value)
{
    // QProgressBar ignores a value outside its minimum and maximum, leaving the bar where it was.
    ui->progressBar->setValue(value);
}
