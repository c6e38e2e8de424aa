#include "mainwindow/changelogdialog.h"
#include "ui_changelogdialog.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

bool endsLine(QChar c)
{
    return c == QLatin1Char('\n') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// Where a line that starts at start and is too long is cut: after its last
// space in the second half of the allowed length, else at the last character
// boundary within it (a character is never split).
int cutPosition(const QString& text, int start)
{
    const int limit = start + ChangelogDialog::LongestLine;
    for (int i = limit; i > start + ChangelogDialog::LongestLine / 2; --i) {
        if (text.at(i - 1).isSpace())
            return i;
    }
    // Only the line's end is looked at: the text may be long.
    const int window = std::min(ChangelogDialog::LongestLine + 16, int(text.size()) - start);
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text.constData() + start, window);
    characters.setPosition(ChangelogDialog::LongestLine);
    if (characters.isAtBoundary())
        return limit;
    const int previous = characters.toPreviousBoundary();
    if (previous > 0)
        return start + previous;
    // One character longer than a line (endless combining marks): only pairs stay whole.
    return text.at(limit - 1).isHighSurrogate() ? limit - 1 : limit;
}

QString withShortLines(const QString& text)
{
    QString shown;
    int copied = 0; // text before this is in shown
    int lineStart = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (endsLine(text.at(i))) {
            lineStart = i + 1;
        } else if (i - lineStart >= ChangelogDialog::LongestLine) {
            const int cut = cutPosition(text, lineStart);
            if (shown.isEmpty())
                shown.reserve(text.size() + text.size() / (ChangelogDialog::LongestLine / 2) + 1);
            shown.append(text.constData() + copied, cut - copied);
            shown.append(QLatin1Char('\n'));
            copied = cut;
            lineStart = cut;
            i = cut - 1;
        }
    }
    if (copied == 0)
        return text;
    shown.append(text.constData() + copied, text.size() - copied);
    return shown;
}

} // namespace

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
    ui->txtChangelog->setPlainText(withShortLines(text));
}
