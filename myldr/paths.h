// Path helpers and self-location.
#pragma once
#include <cstddef>

// Finds the running executable's path (platform answer, typed name, then the
// search list, which is split in place) and publishes it in MOX_PROGNAME.
char *locate_self(char *typed_name, char *search_list);
// The same with the platform's answer given (nullptr when it has none).
char *locate_from(const char *platform_answer, char *typed_name, char *search_list);

// The program's name as perl would give it to a script started the same
// way: the typed name when it has a directory part, else where the search
// list (split in place) found it, links not resolved.
char *program_name_as_run(char *typed_name, char *search_list);

// The packed file the bootstrap reads, as a new text: `named` is the
// launcher's published path (MOX_PROGNAME) or else $0. A name in the host's
// own copy directory stands for its last component; a name that is not a
// readable file here (or, published, has no directory part) is looked for
// on the search list (split in place), else kept.
char *packed_file_path(const char *named, bool published, const char *private_dir, char *search_list);

// Fresh storage of n bytes, and a text's copy in fresh storage. Where
// memory runs out they throw std::bad_alloc, which the stages' entry
// points report.
char *new_storage(size_t n);
char *copy_text(const char *text);

// Whether the process was started through the link that a packed program
// offers as its interpreter ($^X, "bin/perl" in its private directory)
// to the packed file self, whatever its first argument says: the packed
// file's own names and other links run the packed program.
bool started_as_interpreter(const char *exec_path, const char *self);

// dir and name joined by the platform's separator, in fresh storage.
char *path_join(const char *dir, const char *name);

// The position after the last separator, or the path itself.
const char *path_tail(const char *path);

// The directory part of a path: a fixed area valid until the next call, a
// fresh one-character text, or nullptr when the directory part is too long.
char *path_head(const char *path);

// A private copy of a variable's value (empty when unset).
char *copy_of_env(const char *name);
