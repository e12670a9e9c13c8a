#include "engine/form_chooser.h"

#include "support/digest.h"

Form_Chooser::Choice Form_Chooser::choose(const Manifest &manifest, int i, const Situation &situation)
{
    const Manifest::Entry entry = manifest.entry(i);
    Form form = situation.earliest;
    // What an earlier run left of the plain file is worth more than a fresh start in another form.
    if (situation.partial_left)
        form = Form::Plain;
    if (form == Form::Patch) {
        // The file's own size bounds what a patch may rebuild: without one, none is tried.
        for (const Manifest::Alternative &patch : manifest.patches(i)) {
            if (patch.usable() && patch.size <= Manifest::patch_file_limit && entry.size >= 0 &&
                entry.size <= Manifest::patch_file_limit && !situation.local_md5.isEmpty() &&
                same_digest(patch.from_md5, situation.local_md5) &&
                situation.installed_size <= Manifest::patch_file_limit)
                return {Form::Patch, patch};
        }
        form = Form::Compressed;
    }
    if (form == Form::Compressed) {
        // Decoding stops at the file's own size: without one, the plain file comes instead.
        const Manifest::Alternative compressed = manifest.compressed(i);
        if (compressed.usable() && entry.size >= 0)
            return {Form::Compressed, compressed};
    }
    return {Form::Plain, {entry.url, entry.size, QString()}};
}

const char *Form_Chooser::name(Form form)
{
    switch (form) {
    case Form::Patch:
        return "patch";
    case Form::Compressed:
        return "compressed";
    case Form::Plain:
        break;
    }
    return "plain";
}
