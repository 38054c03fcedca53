// User and group ids from names or numbers, and owner specifications.
#include "ob_numbers.h"
#include "ob_ugid.h"
#include "ob_xfuncs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

// Turns user and group texts into ids. A text is tried as a number first, with errno read as the
// verdict of ob_strtoul and then restored, and the system databases are asked only if that fails;
// an all-digit account name is thus taken as an id. parse_chown_usergroup_or_die applies the same
// order to both halves of an owner specification, and unknown names end the process.
long get_ug_id(const char* s, long (*name_to_id)(const char*))
{
    int saved = errno;
    uint32_t n = ob_strtoul(s, nullptr, 10);
    bool number = errno == 0;
    errno = saved;
    if (number)
        return (long)n;
    return name_to_id(s);
}

long xuname2uid(const char* name)
{
    struct passwd* pw = getpwnam(name);
    if (!pw)
        ob_error_msg_and_die("unknown user name: %s", name);
    return (long)pw->pw_uid;
}

long xgroup2gid(const char* name)
{
    struct group* gr = getgrnam(name);
    if (!gr)
        ob_error_msg_and_die("unknown group name: %s", name);
    return (long)gr->gr_gid;
}

namespace {

bool plain_number(const char* s, long* out)
{
    int saved = errno;
    uint32_t n = ob_strtoul(s, nullptr, 10);
    bool ok = errno == 0;
    errno = saved;
    if (ok)
        *out = (long)n;
    return ok;
}

} // namespace

void parse_chown_usergroup_or_die(ob_ugid* u, char* spec)
{
    // A field the text does not name stays -1: "root" leaves gid at -1, and ":100" leaves uid at
    // -1.
    u->uid = u->gid = -1;
    // spec is cut in place below, so this copy keeps the whole text for the error messages.
    char* original = xstrdup(spec);
    char* sep = strchr(spec, '.');
    if (sep)
        *sep = ':';
    else
        sep = strchr(spec, ':');
    if (!sep) {
        u->uid = get_ug_id(spec, xuname2uid);
        free(original);
        return;
    }
    if (sep == spec) {
        u->gid = get_ug_id(spec + 1, xgroup2gid);
        free(original);
        return;
    }
    *sep = '\0';
    const char* group = sep[1] ? sep + 1 : nullptr;
    long id;
    if (plain_number(spec, &id)) {
        u->uid = id;
        struct passwd* pw = getpwuid((uid_t)id);
        // "1000:" takes the login group of user 1000, or gid 1000 if no such account exists. A
        // group after the separator replaces this value below.
        u->gid = pw ? (long)pw->pw_gid : id;
    } else {
        struct passwd* pw = getpwnam(spec);
        if (!pw)
            ob_error_msg_and_die("unknown user/group %s", original);
        u->uid = (long)pw->pw_uid;
        u->gid = (long)pw->pw_gid;
    }
    if (group) {
        if (plain_number(group, &id)) {
            u->gid = id;
        } else {
            struct group* gr = getgrnam(group);
            if (!gr)
                ob_error_msg_and_die("unknown user/group %s", original);
            u->gid = (long)gr->gr_gid;
        }
    }
    free(original);
}
