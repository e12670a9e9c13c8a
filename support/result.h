#pragma once

#include <QString>

// What an operation that can fail gives back: success, or the reason it failed, in words a user
// can read (the engine turns it into a message line).
class Result
{
public:
    Result() = default;
    static Result failure(const QString &reason) { return Result(reason); }

    bool ok() const { return why.isEmpty(); }
    explicit operator bool() const { return ok(); }
    QString error() const { return why; }

private:
    explicit Result(const QString &reason) : why(reason.isEmpty() ? QStringLiteral("failed") : reason) {}

    QString why;
};
