/*
 * Builds the update window from its form and shows the status and percentage it is given. Escape
 * and window close requests are swallowed by the two overrides at the end.
 */
#include "selfupdate/updaterdialog.h"
#include "ui_updaterdialog.h"

#include <QCloseEvent>

UpdaterDialog::UpdaterDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::UpdaterDialog)
{
    ui->setupUi(this);
    // This replaces all the flags, so Qt::Dialog is named again to keep a window of its own.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    ui->lblTitle->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: white;"));
    ui->lblStatus->setStyleSheet(QStringLiteral("font-size: 14px; color: #cfcfcf;"));
    ui->progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid #555; border-radius: 8px; height: 16px; background: #202020; }"
                       "QProgressBar::chunk { background-color: #5A6BF5; border-radius: 8px; }"));
    ui->lblPercent->setStyleSheet(QStringLiteral("color: #aaa; font-size: 13px;"));

    ui->btnClose->hide();
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::accept);
}

UpdaterDialog::~UpdaterDialog()
{
    // Frees only the struct of pointers; the widgets are the dialog's children and go with it.
    delete ui;
}

void UpdaterDialog::setStatus(const QString& text)
{
    ui->lblStatus->setText(text);
}

void UpdaterDialog::setProgress(int percent)
{
    ui->progressBar->setValue(percent);
    // The bar ignores a value outside its range while the label prints any number, so the two
    // agree only within it.
    ui->lblPercent->setText(QString::number(percent) + QLatin1Char('%'));
}

void UpdaterDialog::reject() { }

void UpdaterDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
}
