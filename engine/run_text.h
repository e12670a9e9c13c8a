#pragma once

#include <QCoreApplication>

// The engine's messages are translated in the window's context, so one set of translation files
// covers the window and every line of a run.
struct Run_Text
{
    Q_DECLARE_TR_FUNCTIONS(Update_Dialog)
};
