#pragma once

#include <QString>

#include <functional>

// The hand-back to the suite's main program at the end of an update: it is made runnable (on
// Linux the program and its companion ".sh" script, inside the installation only, with the safe
// modes of the permission step) and started detached, with the installation root as its working
// directory, whatever its name.
class Hand_Back
{
public:
    enum class Outcome
    {
        Started,
        Not_Started, // starting was not asked for
        Missing,     // no file at the path
        Failed,      // it could not be started
    };
    struct Result
    {
        Outcome outcome = Outcome::Failed;
        QString error;
    };

    Hand_Back(const QString &root, bool windows, bool start_program);

    // Writes its lines through `say` ("Ready to start the main program...", the path, on Windows
    // "To start <path>").
    Result run(const QString &program_path, const std::function<void(const QString &)> &say) const;

private:
    QString root;
    bool windows;
    bool start_program;
};
