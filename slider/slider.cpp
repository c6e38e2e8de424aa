#include "slider.h"

Slider::Slider(QWidget* parent)
    : QLabel(parent)
{
    setMinimumHeight(220);
}
