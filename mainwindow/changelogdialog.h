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

    // Heading "heading — date" (a "%" in either stays as it is); text shown as written.
    void setChangelog(const QString& text, const QString& heading, const QString& date);

private:
    Ui::ChangelogDialog* ui;
};
