#pragma once

#include "PageRules.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QWidget>

// One thing said to a listener: an object that assistive technology reads
// as a notification, spoken when it is shown. It draws nothing and takes
// no input.
class Notice : public QWidget {
    Q_OBJECT

public:
    explicit Notice(QWidget* parent);
    void say(const QString& text);
};

// What the page says to a listener without moving the focus.
//
// Paced announcements (a status line that changes with every step of a
// download) are said at most every `pacedIntervalMs`: one that comes sooner
// waits, and a newer one takes its place, so the latest is always heard and
// never more than one an interval.
//
// Alerts (ok, warning and error lines) are said at once, but at most one
// every `alertIntervalMs`: the alerts that come sooner wait and go out
// together as one, which says how many came and then the latest alert's
// text (`alertsNotice`), so a burst is one notice a listener can follow and
// what is heard last is the newest. An alert says the paced announcement
// waiting first, since it led up to the alert.
//
// Each announcement goes out through the next of a few notices in turn: a
// screen reader drops a notice's showing when the same notice shows again
// before it got to it, so two announcements in a row need two notices.
class Announcer : public QObject {
    Q_OBJECT

public:
    static constexpr int pacedIntervalMs = 4000;
    static constexpr int alertIntervalMs = 2000;

    // The notices are made in `place`, the widget they are read as part of.
    explicit Announcer(QWidget* place);

    void announce(const PageRules::Announcement& announcement);
    // How many announcements have been said, and the last, for the tests.
    int said() const { return m_said; }
    QString lastSaid() const { return m_lastSaid; }

    // What is said for `count` alerts that came together, `latest` the last of them.
    static QString alertsNotice(int count, const QString& latest);

private:
    void say(const QString& text);
    void sayAlert(const QString& text);

    QList<Notice*> m_notices;
    QTimer m_pending;
    QString m_pendingText;
    QElapsedTimer m_lastPaced;
    QTimer m_alertsWaiting;
    QString m_latestAlert;
    int m_alertsCount = 0;  // alerts waiting, the latest among them
    QElapsedTimer m_lastAlert;
    QString m_lastSaid;
    int m_said = 0;
};
