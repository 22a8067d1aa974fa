#pragma once

#include "model/Model.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>

// A home and a data location of the test's own, so that a Model made inside
// it has its install folder there. Restores the environment when it goes.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();

    QString path(const QString& relative = QString()) const;
    std::unique_ptr<Model> model(ModelSettings settings = ModelSettings::baked()) const;

    // The runtime's interpreter: a script that runs Debian's python3 with the
    // host's arguments, or the scenario loader of tests/support in one mode.
    static void writeInterpreter(const Model& model, const QString& script);
    static void installRealPython(const Model& model);
    static void installScenario(const Model& model, const QString& mode);
    static void touch(const QString& file);

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
    QByteArray m_oldData;
};

// Imports the loader as an ordinary module `loader` in Debian's python3 and
// runs `code` there; returns what it wrote on standard output, or none
// (with the reason added to the test's failures) when it failed.
std::optional<QByteArray> withLoader(const QString& code);

// Reads a whole file as text; empty when it is missing.
QString readText(const QString& file);
