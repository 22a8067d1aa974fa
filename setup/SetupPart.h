#pragma once

#include <QString>

#include <optional>

// The two parts the setup page installs: the runtime, and the libraries
// the loader and the core import.
enum class SetupPart { python, libs };

inline constexpr SetupPart setupParts[] = {SetupPart::python, SetupPart::libs};

// The part's word in download requests, download files and stamps:
// "python" or "libs".
QString partWord(SetupPart part);
// The part a word names, compared exactly; none for any other word, whose
// meaning is the caller's to give.
std::optional<SetupPart> partNamed(const QString& word);
// How the setup page's lines name the part: "Python", "the libraries".
QString partInTexts(SetupPart part);
