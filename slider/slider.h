#pragma once

#include <QLabel>

// The news banner. For now it shows nothing and fetches nothing.
class Slider final : public QLabel {
    Q_OBJECT
public:
    explicit Slider(QWidget* parent = nullptr);
};
