#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class ChangelogDialog;
}

// The frameless release-notes window: a heading, the notes as plain text
// and a close button.
class ChangelogDialog final : public QDialog {
    Q_OBJECT
public:
    explicit ChangelogDialog(QWidget* parent = nullptr);
    ~ChangelogDialog() override;

    // Heading "heading — date" (a "%" in either stays as it is); text shown as
    // written, except that a line longer than LongestLine is cut into lines of
    // at most that length.
    void setChangelog(const QString& text, const QString& heading, const QString& date);

    // Laying out one line costs far more than its length: 1 MiB on one line
    // kept the window busy for minutes. Release notes never need more.
    static constexpr int LongestLine = 1000; // UTF-16 code units

private:
    Ui::ChangelogDialog* ui;
};
