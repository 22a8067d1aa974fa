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

Announcer::Announcer(QWidget* place) : QObject(place), m_pending(this)
{
    for (int i = 0; i < noticeCount; ++i)
        m_notices.append(new Notice(place));
    m_pending.setSingleShot(true);
    connect(&m_pending, &QTimer::timeout, this, [this] {
        m_lastPaced.start();
        say(std::exchange(m_pendingText, QString()));
    });
}

void Announcer::announce(const PageRules::Announcement& announcement)
{
    if (!announcement.paced) {
        // What was waiting led up to this: it goes first, then this.
        if (m_pending.isActive()) {
            m_pending.stop();
            say(std::exchange(m_pendingText, QString()));
        }
        say(announcement.text);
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

void Announcer::say(const QString& text)
{
    m_notices[m_said % m_notices.size()]->say(text);
    m_lastSaid = text;
    ++m_said;
}
