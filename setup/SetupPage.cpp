/*
 * Builds the setup page from a snapshot of the state, as a flat list of items from top to bottom:
 * introduction, Python, libraries, emulator, then status, error and Continue. Nothing is kept
 * between calls, so a changed state shows only once the page is built again. Buttons carry just an
 * id and whether they are enabled.
 */
#include "SetupPage.h"

namespace {

Item row(const QString& type, const QString& id, const QString& text, bool enabled = true)
{
    return Item{type, id, enabled, QString(), text, {}};
}

}  // namespace

QString introLine(const QString& platform)
{
    // The hyphen is part of the match: "linux-x" gets this text, while a bare "linux" or an empty
    // word gets the Mac's.
    if (platform.startsWith(QLatin1String("linux-")))
        return QStringLiteral("Orvik needs these on this computer. Python and its libraries go into Orvik's own "
                              "folder: nothing else on your computer changes.");
    return QStringLiteral("Orvik needs these on this Mac. Python and its libraries go into Orvik's own folder: "
                          "nothing else on your Mac changes.");
}

Items setupPage(const SetupState& s, const SetupNames& names)
{
    const QString& site = names.emulatorSite;
    const QString& emulator = names.emulatorName;
    Items page{
        row(ItemType::head, "h", "Before Orvik can start"),
        row(ItemType::muted, "m", introLine(names.platform)),
        row(ItemType::gap, "g0", QString()),
        row(ItemType::head, "py", "Python " + names.pythonVersion),
        row(s.python ? ItemType::ok : ItemType::muted, "pys", s.python ? "Installed" : "Not installed"),
    };
    if (!s.python)
        page << row(ItemType::button, SetupId::installPython, "Install Python", !s.busy);
    page << row(ItemType::gap, "g1", QString())
         << row(ItemType::head, "libs", "Python libraries (numpy, orjson, zstandard, cryptography)")
         << row(s.libs ? ItemType::ok : ItemType::muted, "libss",
                s.libs         ? "Installed"
                    : s.python ? "Not installed"
                               : "Not installed (install Python first)");
    // Python has to come first: installing it replaces the whole runtime folder, and libraries
    // unpacked there earlier would go with the old one.
    if (!s.libs)
        page << row(ItemType::button, SetupId::installLibs, "Install the libraries", s.python && !s.busy);
    page << row(ItemType::gap, "g2", QString()) << row(ItemType::head, "mumu", emulator)
         << row(s.mumu ? ItemType::ok : ItemType::warn, "mumus",
                s.mumu ? QStringLiteral("Found")
                       : "Not found. Orvik plays in " + emulator + ": install it from " + site
                        + ", then press Check again.");
    if (!s.mumu)
        page << row(ItemType::button, SetupId::getMuMu, "Open " + site)
             << row(ItemType::button, SetupId::recheck, "Check again");
    page << row(ItemType::gap, "g3", QString());
    if (!s.status.isEmpty())
        page << row(ItemType::muted, ItemId::status, s.status);
    if (!s.error.isEmpty())
        page << row(ItemType::error, "error", s.error);
    // A missing emulator does not block the way on: with python and libs true, busy false and mumu
    // false, Continue is enabled beneath the warning.
    page << row(ItemType::button, SetupId::continueOn, "Continue", s.python && s.libs && !s.busy);
    return page;
}
