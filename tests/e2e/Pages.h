#pragma once

#include "model/Model.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <optional>

// What the journeys look at: the items on screen, the kind of page they
// make, and the processes still working in the install folder.
namespace pages {

inline std::optional<Item> find(const Model& model, const QString& id)
{
    for (const Item& item : model.items())
        if (item.id == id)
            return item;
    return std::nullopt;
}

inline QString textOf(const Model& model, const QString& id)
{
    const auto item = find(model, id);
    return item ? item->text : QString();
}

inline bool enabled(const Model& model, const QString& id)
{
    const auto item = find(model, id);
    return item && item->enabled;
}

// "setup", the loader's "starting" and "checking" pages, its "error" page,
// the demo core's "hub", "other" or "none".
inline QString name(const Model& model)
{
    if (model.items().isEmpty())
        return QStringLiteral("none");
    if (model.native())
        return QStringLiteral("setup");
    if (textOf(model, "h") == QLatin1String("Starting Orvik..."))
        return textOf(model, "m") == QLatin1String("One moment.") ? QStringLiteral("starting")
                                                                  : QStringLiteral("checking");
    if (find(model, "official") && find(model, "tab:home"))
        return QStringLiteral("hub");
    if (find(model, "retry"))
        return QStringLiteral("error");
    return QStringLiteral("other");
}

// The hub with one tab chosen: that tab's button is the one switched off.
inline bool onTab(const Model& model, const QString& tab)
{
    if (name(model) != QLatin1String("hub"))
        return false;
    for (const Item& item : model.items())
        if (item.id.startsWith(QLatin1String("tab:")) && item.enabled == (item.id == "tab:" + tab))
            return false;
    return true;
}

// Processes (other than this one) whose working folder is root or inside
// it: the loader and its consoles run there.
inline QStringList workingIn(const QString& folder)
{
    const QString root = QDir(folder).canonicalPath();
    QStringList found;
    if (root.isEmpty())
        return found;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid == self || pid.toLongLong() <= 0)
            continue;
        const QString cwd = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget();
        if (cwd == root || cwd.startsWith(root + QLatin1Char('/')))
            found << pid;
    }
    return found;
}

}  // namespace pages
