#include "changelogdialog.h"
#include "ui_changelogdialog.h"

ChangelogDialog::ChangelogDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::ChangelogDialog)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    ui->lblTitle->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: #8a79ff;"));
    ui->txtChangelog->setStyleSheet(QStringLiteral("QTextEdit { background-color: #181820; border: 1px solid #444; "
                                                   "border-radius: 8px; padding: 8px; color: #e0e0e0; }"));
    ui->btnClose->setStyleSheet(QStringLiteral("QPushButton { background-color: #5A6BF5; border-radius: 8px; color: "
                                               "white; font-weight: bold; padding: 6px 12px; }"
                                               "QPushButton:hover { background-color: #6B7CFF; }"));
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::accept);
}

ChangelogDialog::~ChangelogDialog()
{
    delete ui;
}

void ChangelogDialog::setChangelog(const QString& text, const QString& heading, const QString& date)
{
    // The two-argument arg() fills both in one pass.
    ui->lblTitle->setText(QStringLiteral("%1 — %2").arg(heading, date));
    ui->txtChangelog->setPlainText(text);
}
