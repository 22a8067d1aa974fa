/*
 * Limits how often text is spoken. Paced text and alerts each have an elapsed timer marking when
 * one last went out and a single-shot timer carrying the rest of the wait. Both ways end in say(),
 * so delayed and immediate announcements share one rotation of notices and one count.
 */
#include "Announcer.h"

#include <QAccessible>

#include <utility>

namespace {

constexpr int noticeCount = 4;

}  // namespace

Notice::Notice(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 1, 1);
}

void Notice::say(const QString& text)
{
    setAccessibleName(text);
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

Announcer::Announcer(QWidget* place) : QObject(place), m_pending(this), m_alertsWaiting(this)
{
    for (int i = 0; i < noticeCount; ++i)
        m_notices.append(new Notice(place));
    m_pending.setSingleShot(true);
    connect(&m_pending, &QTimer::timeout, this, [this] {
        m_lastPaced.start();
        say(std::exchange(m_pendingText, QString()));
    });
    m_alertsWaiting.setSingleShot(true);
    connect(&m_alertsWaiting, &QTimer::timeout, this, [this] {
        sayAlert(alertsNotice(std::exchange(m_alertsCount, 0), std::exchange(m_latestAlert, QString())));
    });
}

QString Announcer::alertsNotice(int count, const QString& latest)
{
    return count <= 1 ? latest : QString::number(count) + QStringLiteral(" new alerts. ") + latest;
}

void Announcer::announce(const PageRules::Announcement& announcement)
{
    if (!announcement.paced) {
        const qint64 since = m_lastAlert.isValid() ? m_lastAlert.elapsed() : alertIntervalMs;
        // A running timer keeps a new alert in the batch even once the interval is over, so it
        // can't overtake those waiting. With alerts at 0, 500 and 1200 ms, the first is said at
        // once, the second starts a 1500 ms wait, and the third raises the count to 2 and replaces
        // the text.
        if (since >= alertIntervalMs && !m_alertsWaiting.isActive()) {
            sayAlert(announcement.text);
            return;
        }
        m_latestAlert = announcement.text;
        ++m_alertsCount;
        if (!m_alertsWaiting.isActive())
            m_alertsWaiting.start(int(std::max<qint64>(0, alertIntervalMs - since)));
        return;
    }
    const qint64 since = m_lastPaced.isValid() ? m_lastPaced.elapsed() : pacedIntervalMs;
    if (since >= pacedIntervalMs && !m_pending.isActive()) {
        m_lastPaced.start();
        say(announcement.text);
        return;
    }
    m_pendingText = announcement.text;
    if (!m_pending.isActive())
        m_pending.start(int(std::max<qint64>(0, pacedIntervalMs - since)));
}

void Announcer::sayAlert(const QString& text)
{
    // What was waiting led up to this: it goes first, then this.
    if (m_pending.isActive()) {
        m_pending.stop();
        // The next paced text now waits a full interval from here.
        m_lastPaced.start();
        say(std::exchange(m_pendingText, QString()));
    }
    m_lastAlert.start();
    say(text);
}

void Announcer::say(const QString& text)
{
    // The running count picks the notice: with four, the fifth announcement reuses the first.
    m_notices[m_said % m_notices.size()]->say(text);
    m_lastSaid = text;
    ++m_said;
}
