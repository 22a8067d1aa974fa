#pragma once

#include <QAbstractButton>

// A switch that shows the state it is given and never flips by itself:
// pressing it only emits `clicked`, and the next page says where it stands.
class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(bool on, QWidget* parent = nullptr);
    bool on() const { return m_on; }
    void setOn(bool on);
    QSize sizeHint() const override { return {36, 20}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool m_on;
};
