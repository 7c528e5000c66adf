#include "paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "env_store.h"
#include "platform.h"

using plat::dir_sep;
using plat::path_limit;

namespace {

char head_area[path_limit];

char *published(char *path) {
    env_set("MOX_PROGNAME", path);
    return path;
}

// Searches the list's directories for an executable regular file of that name.
char *search_list_for(const char *typed_name, char *search_list) {
    const char *temp = env_get("MOX_TEMP");
    const char seps[2] = {plat::list_sep, '\0'};
    for (char *save = nullptr, *entry = strtok_r(search_list, seps, &save); entry;
         entry = strtok_r(nullptr, seps, &save)) {
        if (temp && strcmp(entry, temp) == 0) continue;
        size_t len = strlen(entry);
        while (len > 0 && entry[len - 1] == dir_sep) entry[--len] = '\0';
        // An entry of separators only ("/") is the root: the candidate is "/name".
        if (len + strlen(typed_name) + 1 >= path_limit) return nullptr;
        char candidate[path_limit];
        snprintf(candidate, sizeof candidate, "%s%c%s", entry, dir_sep, typed_name);
        if (plat::is_regular_file(candidate) && plat::can_execute(candidate))
            return copy_text(candidate);
    }
    return nullptr;
}

}  // namespace

// Without the platform's answer (no /proc), the file found by its name is
// named as the platform would name it: a full path, links resolved, which
// stays valid when the program changes directory and which $^X can name.
// The platform's answer is asked once: it holds while the process runs.
char *locate_self(char *typed_name, char *search_list) {
    static char platform_answer[path_limit];
    static const bool answered = plat::self_path(platform_answer, sizeof platform_answer);
    if (answered) return locate_from(platform_answer, typed_name, search_list);
    char answer[path_limit];
    char *found = locate_from(nullptr, typed_name, search_list);
    return plat::resolved_path(found, answer, sizeof answer) ? published(copy_text(answer)) : found;
}

char *locate_from(const char *platform_answer, char *typed_name, char *search_list) {
    if (platform_answer) return published(copy_text(platform_answer));
    if (strchr(typed_name, dir_sep)) return published(typed_name);
    if (char *found = search_list_for(typed_name, search_list ? search_list : (char *)""))
        return published(found);
    return published(typed_name);
}

char *packed_file_path(const char *named, bool published, const char *private_dir, char *search_list) {
    std::string host_dir = std::string(private_dir ? private_dir : "") + dir_sep + "host" + dir_sep;
    if (private_dir && *private_dir && strncmp(named, host_dir.c_str(), host_dir.size()) == 0)
        named = path_tail(named);
    if (!published || strchr(named, dir_sep)) {
        if (plat::is_regular_file(named) && plat::can_read(named)) return copy_text(named);
    }
    char *found = search_list_for(named, search_list ? search_list : (char *)"");
    return found ? found : copy_text(named);
}

char *program_name_as_run(char *typed_name, char *search_list) {
    if (strchr(typed_name, dir_sep)) return typed_name;
    char *found = search_list_for(typed_name, search_list ? search_list : (char *)"");
    return found ? found : typed_name;
}

char *new_storage(size_t n) {
    void *storage = malloc(n);
    if (!storage) throw std::bad_alloc();
    return static_cast<char *>(storage);
}

char *copy_text(const char *text) {
    const size_t n = strlen(text) + 1;
    return static_cast<char *>(memcpy(new_storage(n), text, n));
}

char *path_join(const char *dir, const char *name) {
    size_t n = strlen(dir) + strlen(name) + 2;
    char *path = new_storage(n);
    snprintf(path, n, "%s%c%s", dir, dir_sep, name);
    return path;
}

bool started_as_interpreter(const char *exec_path, const char *self) {
    if (!exec_path || !self || strcmp(path_tail(exec_path), "perl") != 0) return false;
    const std::string dir(exec_path, size_t(path_tail(exec_path) - exec_path));
    const std::string bin = std::string(1, dir_sep) + "bin" + dir_sep;
    const bool in_bin = dir == bin.substr(1) ||
                        (dir.size() >= bin.size() && dir.compare(dir.size() - bin.size(), bin.size(), bin) == 0);
    std::string target;
    return in_bin && plat::read_link(exec_path, target) && plat::same_file(exec_path, self);
}

const char *path_tail(const char *path) {
    const char *last = strrchr(path, dir_sep);
    return last ? last + 1 : path;
}

char *path_head(const char *path) {
    if (!path || !*path) return copy_text(".");
    const char *p = path + strlen(path) - 1;
    while (p > path && *p == dir_sep) --p;
    while (p > path && *p != dir_sep) --p;
    if (p == path) return copy_text(*path == dir_sep ? std::string(1, dir_sep).c_str() : ".");
    while (p > path && p[-1] == dir_sep) --p;
    // p stands on the first separator of the run before the last component.
    size_t len = size_t(p - path);
    if (p == path) len = 1;
    if (len > path_limit - 1) return nullptr;
    memcpy(head_area, path, len);
    head_area[len] = '\0';
    return head_area;
}

char *copy_of_env(const char *name) {
    const char *value = env_get(name);
    return copy_text(value ? value : "");
}
