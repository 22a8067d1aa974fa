#pragma once

#include "PageRules.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

// What the page says to a listener without moving the focus: an object
// that assistive technology reads as a notification, shown afresh for each
// announcement. It draws nothing and takes no input.
//
// Alerts are said at once. Paced announcements (a status line that changes
// with every step of a download) are said at most every `pacedIntervalMs`:
// one that comes sooner waits, and a newer one takes its place, so the
// latest is always heard and never more than one an interval. An alert
// says the one waiting first, since it led up to the alert.
class Announcer : public QWidget {
    Q_OBJECT

public:
    static constexpr int pacedIntervalMs = 4000;

    explicit Announcer(QWidget* parent = nullptr);

    void announce(const PageRules::Announcement& announcement);
    // How many announcements have been said, for the tests.
    int said() const { return m_said; }
    QString lastSaid() const { return accessibleName(); }

private:
    void say(const QString& text);

    QTimer m_pending;
    QString m_pendingText;
    QElapsedTimer m_lastPaced;
    int m_said = 0;
};
