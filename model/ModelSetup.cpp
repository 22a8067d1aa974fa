// The setup page as the model shows it: what this computer has (the
// runtime, its libraries, the emulator), the page's buttons, and the
// installations they start, which report here.

#include "Model.h"

#include "setup/Installer.h"
#include "setup/Prerequisites.h"
#include "setup/SetupPage.h"

#include <QDesktopServices>
#include <QUrl>

QString Model::stamp(const QString& part, const QString& sha) const
{
    return stampFile(runtime(), part, sha);
}

bool Model::stamped(SetupPart part) const
{
    return stampPresent(stamp(partWord(part), m_settings.install.sha(part)));
}

bool Model::havePython() const
{
    return interpreterPresent(python()) && stamped(SetupPart::python);
}

bool Model::haveLibs() const
{
    return havePython() && stamped(SetupPart::libs);
}

bool Model::haveMuMu() const
{
    return emulatorPresent(m_settings.emulatorLocations);
}

void Model::showNative()
{
    SetupState state;
    state.python = havePython();
    state.libs = haveLibs();
    state.mumu = haveMuMu();
    state.busy = m_busy;
    state.status = m_status;
    state.error = m_error;
    show(true, setupPage(state, m_settings.names));
}

void Model::clickedSetup(const Item& item)
{
    const QString& id = item.id;
    if (id == SetupId::installPython) {
        install(SetupPart::python);
    } else if (id == SetupId::installLibs) {
        install(SetupPart::libs);
    } else if (id == SetupId::getMuMu) {
        QDesktopServices::openUrl(QUrl(m_settings.emulatorPage));
    } else if (id == SetupId::recheck) {
        showNative();
    } else if (id == SetupId::continueOn) {
        setError(QString());
        start();
    }
}

// Any word but "python" installs the libraries, as the installer has always
// read its part.
void Model::install(const QString& part)
{
    install(partNamed(part).value_or(SetupPart::libs));
}

void Model::install(SetupPart part)
{
    if (m_busy)
        return;  // one installation at a time
    InstallSettings settings = m_settings.install;
    if (settings.download.folder.isEmpty())
        settings.download.folder = downloadFolder(m_root);
    installPart(part, settings, runtime(), installReport());
}

// The status line is on the setup page: each new one is shown at once, and
// so is the page once the installation has ended (its part now installed).
InstallReport Model::installReport()
{
    return InstallReport{
        [this](bool running) { setBusy(running); },
        [this](const QString& line) {
            setStatus(line);
            showNative();
        },
        [this](const QString& line) { setError(line); },
        [this] { showNative(); },
    };
}
