#pragma once

#include "engine/manifest.h"

// Which form an entry's file travels in: a patch of the installed copy (only when the patch was
// made from exactly that copy), else the file compressed, else the plain file. A form that fails
// falls back to the next one. Decoding is bounded by the file's own size, so without one only the
// plain file comes.
class Form_Chooser
{
public:
    enum class Form
    {
        Patch,
        Compressed,
        Plain
    };
    struct Choice
    {
        Form form = Form::Plain;
        Manifest::Alternative source;
    };
    // What is known of the entry at the moment of choosing.
    struct Situation
    {
        Form earliest = Form::Patch;    // the lightest form still worth trying
        bool partial_left = false;      // an earlier run left part of the plain file
        QString local_md5;              // the installed copy's MD5
        qint64 installed_size = -1;     // the installed copy's size
    };

    static Choice choose(const Manifest &manifest, int entry, const Situation &situation);
    // The form to try after `failed` has failed.
    static Form after(Form failed) { return failed == Form::Patch ? Form::Compressed : Form::Plain; }
    static const char *name(Form form);
};
