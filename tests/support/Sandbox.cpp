/*
 * Gives a test its own home and data folders by pointing the process's environment at a temporary
 * directory, and writes small shell scripts where a model expects its interpreter. A test makes
 * the sandbox first, then the model, then installs the script the model is to start. The
 * environment belongs to the whole process, so sandboxes that overlap must end in reverse order.
 */
#include "support/Sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

Sandbox::Sandbox() : m_oldHome(qgetenv("HOME")), m_oldData(qgetenv("XDG_DATA_HOME"))
{
    QDir().mkpath(path("home"));
    qputenv("HOME", path("home").toUtf8());
    qputenv("XDG_DATA_HOME", path("data").toUtf8());
}

Sandbox::~Sandbox()
{
    qputenv("HOME", m_oldHome);
    // qgetenv returns an empty array for an unset variable too, so an empty value is put back as
    // unset.
    if (m_oldData.isEmpty())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", m_oldData);
}

QString Sandbox::path(const QString& relative) const
{
    return relative.isEmpty() ? m_dir.path() : m_dir.filePath(relative);
}

std::unique_ptr<Model> Sandbox::model(ModelSettings settings) const
{
    return std::make_unique<Model>(std::move(settings));
}

void Sandbox::writeInterpreter(const Model& model, const QString& script)
{
    QDir().mkpath(QFileInfo(model.python()).path());
    QFile file(model.python());
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(script.toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void Sandbox::installRealPython(const Model& model)
{
    // exec replaces the shell, so the process the host started becomes Python itself; "$@" keeps
    // arguments with spaces whole.
    writeInterpreter(model, QStringLiteral("#!/bin/sh\nexec " ORVIK_TEST_PYTHON " \"$@\"\n"));
}

void Sandbox::installScenario(const Model& model, const QString& mode)
{
    // The mode goes in unquoted, ahead of the host's arguments, so it must be one plain shell
    // word.
    writeInterpreter(model,
                     QStringLiteral("#!/bin/sh\nexec " ORVIK_TEST_PYTHON " -I " ORVIK_SOURCE_DIR
                                    "/tests/support/scenario_loader.py %1 \"$@\"\n")
                         .arg(mode));
}

void Sandbox::touch(const QString& file)
{
    QDir().mkpath(QFileInfo(file).path());
    // Append creates a missing file and keeps the content of an existing one.
    QFile(file).open(QIODevice::WriteOnly | QIODevice::Append);
}

std::optional<QByteArray> withLoader(const QString& code)
{
    QProcess python;
    // The code follows the import at column 0, so its outer level must not be indented.
    python.start(QStringLiteral(ORVIK_TEST_PYTHON),
                 {"-I", "-c",
                  "import importlib.util as u, sys\n"
                  "spec = u.spec_from_file_location('orvik_loader', sys.argv[1])\n"
                  "loader = u.module_from_spec(spec)\n"
                  "spec.loader.exec_module(loader)\n"
                      + code,
                  ORVIK_SOURCE_DIR "/loader/orvik_loader.py"});
    // Code that reads standard input meets its end at once instead of waiting.
    python.closeWriteChannel();
    if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        ADD_FAILURE() << "the loader did not run: " << python.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return python.readAllStandardOutput();
}

QString readText(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
