#pragma once

#include <QString>
#include <QStringList>

// The application style sheet: the general sheet, then the DSP sheet, so that
// the DSP sheet's rules win over general rules of equal specificity. Both are
// read as Latin-1; a sheet that cannot be opened is left out.
QString applicationStyleSheet();

// The three fonts start-up adds to the application (the regular and bold
// faces the sheets ask for first), as resource paths.
QStringList startupFontPaths();

// The family names the style sheets and forms ask for, each with the family of
// the font the resources hold in its place. The font files keep their own
// family names; these substitutions make Qt pick them for the names asked for.
struct FontSubstitution
{
    const char *requested;
    const char *provided;
};
extern const FontSubstitution kFontSubstitutions[4];

// Installs kFontSubstitutions with QFont::insertSubstitution.
void insertFontSubstitutions();
