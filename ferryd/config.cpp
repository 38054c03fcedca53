// The configuration file: global, user, group and directory sections, the
// lookup with its precedence, group expansion, hidden groups and the reload.
#include "ferryd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Turns the configuration file into sections in memory and answers option lookups from them.
// config_init opens the file and config_parse fills the global, user and group sections;
// config_getoption then searches user, group and global sections in that order, on each call. User
// and group sections count only once userinfo_set is nonzero and config_bind_user has named the
// user, and group sections match nobody before expand_groups has resolved their members.
// Reread_Config_File later changes some global values in place. Lookups return pointers into the
// sections, which last only until those are changed or cleared.
char configpath[256] = "/var/ferryd.conf";
int userinfo_set = 0;

namespace {

// An empty value is still an entry: find_in returns it and the search stops there, so a user
// section can blank out a global option.
struct option_entry {
    std::string key, value;
};
struct directory_section {
    std::string path;
    std::vector<option_entry> options;
};
// The same shape serves global, user and group sections. Directory blocks do not nest, as the
// lines inside one are read as plain options.
struct section_body {
    std::vector<option_entry> options;
    std::vector<directory_section> dirs;
};
struct user_section {
    std::string name;
    section_body body;
};
struct exp_user {
    std::string name;
};
struct exp_group {
    std::string name;
    gid_t gid;
    std::vector<std::string> members;
};
// members is the raw list from the header; users and groups stay empty until expand_groups fills
// them from the system's accounts.
struct group_section {
    std::string members;
    section_body body;
    std::vector<exp_user> users;
    std::vector<exp_group> groups;
};

section_body config_global;
std::vector<user_section> config_users;
std::vector<group_section> config_groups;
std::vector<gid_t> hidden_groups;
// -1 means not opened yet. config_init fills this and config_base once, and config_end resets it.
int config_dirfd = -1;
char config_base[256];
// Both are borrowed pointers, not copies: what config_bind_user was given must stay alive as long
// as options are looked up.
const char* bound_user = "";
const userinfo_t* bound_info = nullptr;

// One line of the file, read whole whatever its length.
struct line_buf {
    char* p = nullptr;
    size_t cap = 0;
    ~line_buf() { free(p); }
};

// Reads one line and applies comment removal and the leading-blank skip.
// Returns nullptr at the end of the file.  The line feed is kept.
char* read_line(FILE* f, line_buf& lb)
{
    for (;;) {
        // getline may move the buffer as it grows, so the pointer returned for one line is invalid
        // after the next call.
        if (getline(&lb.p, &lb.cap, f) < 0)
            return nullptr;
        char* buf = lb.p;
        bool inq = false, drop = false;
        for (char* p = buf; *p; p++) {
            // Tracks whether the scan is inside quotes. In A="x#y" # note the first '#' belongs to
            // the value and the second starts the comment.
            if (*p == '"') {
                inq = !inq;
            } else if (*p == '#') {
                if (!inq) {
                    // keep the line feed so blank-line and header tests still see it
                    bool had_lf = strchr(p, '\n') != nullptr;
                    p[0] = had_lf ? '\n' : 0;
                    if (had_lf)
                        p[1] = 0;
                    break;
                }
                // A '#' after an opening quote that is never closed makes the line unusable; it
                // comes back as an empty string, which read_body skips like a blank line.
                if (!strchr(p, '"')) {
                    drop = true;
                    break;
                }
            }
        }
        if (drop) {
            buf[0] = 0;
            return buf;
        }
        char* s = buf;
        while (*s == ' ' || *s == '\t')
            s++;
        return s;
    }
}

void normalise_header(char* s)
{
    // (the replacements only shorten the line)
    const size_t bound = strlen(s) + 1;
    bool changed = true;
    // One replacement can bring another blank up against the brace, so the passes repeat until
    // none changes anything. The header tests in config_parse rely on this: "user anna {" has to
    // become "user anna{" or the name would keep its blank.
    while (changed) {
        changed = false;
        changed |= replace(s, " {", "{", bound) > 0;
        changed |= replace(s, "{ ", "{", bound) > 0;
        changed |= replace(s, " }", "}", bound) > 0;
        changed |= replace(s, "} ", "}", bound) > 0;
    }
}

option_entry parse_option(const char* line)
{
    option_entry e;
    const char* eq = strchr(line, '=');
    size_t linelen = strcspn(line, "\n");
    // A line without '=' becomes a key with an empty value.
    if (!eq) {
        e.key.assign(line, linelen);
        return e;
    }
    e.key.assign(line, static_cast<size_t>(eq - line));
    // A value counts only when its quote follows the '=' directly, and it ends at the next quote
    // or the end of the line. XFER_DELAY="5" gives the value 5; XFER_DELAY=5 gives an empty one.
    if (eq[1] == '"') {
        const char* v = eq + 2;
        size_t n = strcspn(v, "\"\n");
        e.value.assign(v, n);
    }
    return e;
}

// The text between the first two double quotes of LINE; false when it has
// no such pair.
bool quoted(const char* line, std::string* out)
{
    const char* a = strchr(line, '"');
    const char* b = a ? strchr(a + 1, '"') : nullptr;
    if (!b)
        return false;
    out->assign(a + 1, static_cast<size_t>(b - a - 1));
    return true;
}

std::string quoted(const char* line)
{
    std::string v;
    quoted(line, &v);
    return v;
}

// Starts on the line after the header and uses up the line with the closing brace, so the caller
// goes on with the line after it. The end of the file closes the section as well.
void read_body(FILE* f, section_body& body, line_buf& buf)
{
    char* line;
    while ((line = read_line(f, buf)) != nullptr) {
        if (strchr(line, '}'))
            return;
        if (strcmp(line, "\n") == 0 || line[0] == 0)
            continue;
        if (strstr(line, "directory") && strchr(line, '{')) {
            directory_section d;
            d.path = quoted(line);
            // The block's own closing brace is used up here; otherwise the outer loop would take
            // it for the end of the section.
            while ((line = read_line(f, buf)) != nullptr) {
                if (strchr(line, '}'))
                    break;
                if (strcmp(line, "\n") == 0 || line[0] == 0)
                    continue;
                d.options.push_back(parse_option(line));
            }
            // Stored before the end-of-file test, so a block cut off by the end of the file keeps
            // the options read so far.
            body.dirs.push_back(std::move(d));
            if (!line)
                return;
            continue;
        }
        body.options.push_back(parse_option(line));
    }
}

void clear_all()
{
    config_global = section_body {};
    config_users.clear();
    config_groups.clear();
    hidden_groups.clear();
}

// The first entry with the key wins, compared without regard to case. Null means absent, which
// callers must tell apart from a present but empty value.
const std::string* find_in(const std::vector<option_entry>& opts, const char* key)
{
    for (const auto& o : opts)
        if (strcasecmp(o.key.c_str(), key) == 0)
            return &o.value;
    return nullptr;
}

const std::string* find_in_body(const section_body& b, const char* key, const std::string& cwd)
{
    const std::string* best = nullptr;
    size_t bestlen = 0;
    for (const auto& d : b.dirs) {
        // CWD comes with a slash at its end, and the path gets one too, so that only whole names
        // match: "/srv/a" covers "/srv/a/" and "/srv/a/b/" but not "/srv/ab/".
        std::string p = d.path + "/";
        if (cwd.compare(0, p.size(), p) != 0)
            continue;
        const std::string* v = find_in(d.options, key);
        if (!v)
            continue;
        // The longest matching path that has the key wins, whatever the order in the file; of two
        // equal paths the first stays.
        if (!best || d.path.size() > bestlen) {
            best = v;
            bestlen = d.path.size();
        }
    }
    if (best)
        return best;
    return find_in(b.options, key);
}

// A user belongs by being named directly, by having the group as primary gid, or by being in the
// group's member list.
bool group_matches(const group_section& g)
{
    for (const auto& u : g.users)
        if (u.name == bound_user)
            return true;
    for (const auto& gr : g.groups) {
        if (bound_info && gr.gid == bound_info->gid)
            return true;
        for (const auto& m : gr.members)
            if (m == bound_user)
                return true;
    }
    return false;
}

bool reads_as_number(const char* s)
{
    // strtol would leave end on the terminator for an empty string, which would then pass as a
    // number.
    if (!*s)
        return false;
    char* end;
    // strtol reports overflow only through errno, and leaves it untouched on success, so an old
    // value has to be cleared first.
    errno = 0;
    strtol(s, &end, 10);
    return *end == 0 && errno == 0;
}

void trim(std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\r\n");
    s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

} // namespace

bool config_parse(FILE* f)
{
    clear_all();
    line_buf buf;
    char* line = read_line(f, buf);
    // At the top of each round, line is one that has not been examined yet. This is why the
    // unknown-section branch continues without reading: it already holds the next header.
    while (line) {
        if (!strchr(line, '{')) {
            line = read_line(f, buf);
            continue;
        }
        normalise_header(line);
        // The line feed is part of the comparison because read_line keeps it.
        if (strcasecmp(line, "global{\n") == 0) {
            read_body(f, config_global, buf);
        } else if (strncmp(line, "user ", 5) == 0) {
            user_section u;
            u.name.assign(line + 5, strcspn(line + 5, "{"));
            read_body(f, u.body, buf);
            config_users.push_back(std::move(u));
        } else if (strncmp(line, "group ", 6) == 0) {
            group_section g;
            g.members.assign(line + 6, strcspn(line + 6, "{"));
            read_body(f, g.body, buf);
            config_groups.push_back(std::move(g));
        } else {
            // an unknown section: skip up to the next line that opens one
            while ((line = read_line(f, buf)) != nullptr && !strchr(line, '{')) { }
            continue;
        }
        line = read_line(f, buf);
    }
    return true;
}

void config_free()
{
    clear_all();
}

void config_bind_user(const char* name, const userinfo_t* info)
{
    bound_user = name;
    bound_info = info;
}

bool config_init()
{
    int fd = cloexec_open(configpath, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        // When fdopen fails the descriptor still has to be closed here; after success fclose
        // closes it.
        if (fd >= 0)
            close(fd);
        control_printf(2, "421 Unable to open configuration file.");
        return false;
    }
    config_parse(f);
    fclose(f);
    // Keep a handle on the file's directory so a reload after a change of root
    // still reads the real file and never one inside the user's tree.
    if (config_dirfd < 0) {
        char dir[256];
        mystrncpy(dir, configpath, sizeof dir - 1);
        char* slash = strrchr(dir, '/');
        const char* base;
        if (!slash) {
            base = configpath;
            strcpy(dir, ".");
        } else {
            base = configpath + (slash - dir) + 1;
            // Splits "/var/ferryd.conf" into "/var" and "ferryd.conf". For a file directly under
            // the root the slash itself is kept, since an empty directory name could not be
            // opened.
            if (slash == dir)
                slash[1] = 0;
            else
                *slash = 0;
        }
        mystrncpy(config_base, base, sizeof config_base - 1);
        config_dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return true;
}

const char* config_getoption(const char* key)
{
    char cwdbuf[1024];
    // The working directory is asked for on each call, so the answer for the same key can change
    // after a CWD.
    std::string cwd = getcwd(cwdbuf, sizeof cwdbuf) ? cwdbuf : "";
    cwd += "/";
    if (userinfo_set) {
        // A section without the key does not end the search: later sections of the same user, then
        // the groups, then the global section are tried.
        for (const auto& u : config_users)
            if (u.name == bound_user)
                if (const std::string* v = find_in_body(u.body, key, cwd))
                    return v->c_str();
        for (const auto& g : config_groups)
            if (!g.body.options.empty() && group_matches(g))
                if (const std::string* v = find_in_body(g.body, key, cwd))
                    return v->c_str();
    }
    if (const std::string* v = find_in_body(config_global, key, cwd))
        return v->c_str();
    // Never null, so callers can look at the first character without a test.
    return "";
}

bool config_opt_yes(const char* key)
{
    return str_ieq(config_getoption(key), "yes");
}
// An option that is not set is neither yes nor no, so callers choose the default by which of the
// two functions they ask.
bool config_opt_no(const char* key)
{
    return str_ieq(config_getoption(key), "no");
}

void expand_groups()
{
    for (auto& g : config_groups) {
        // Emptied first so that a second call does not double the entries.
        g.users.clear();
        g.groups.clear();
        std::string list = g.members;
        size_t pos = 0;
        // A position one past the size marks the end. "anna, @staff,1000" yields the user anna,
        // the group staff and the user with uid 1000.
        while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            std::string el =
                list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
            trim(el);
            if (el.empty())
                continue;
            if (el[0] == '@') {
                std::string n = el.substr(1);
                group* gr = reads_as_number(n.c_str())
                    ? getgrgid(static_cast<gid_t>(atol(n.c_str())))
                    : getgrnam(n.c_str());
                if (!gr)
                    continue;
                // The system's lookup functions reuse their result storage, so names and members
                // are copied before the next call.
                exp_group eg {gr->gr_name, gr->gr_gid, {}};
                for (char** m = gr->gr_mem; m && *m; m++)
                    eg.members.emplace_back(*m);
                g.groups.push_back(std::move(eg));
            } else {
                passwd* pw = reads_as_number(el.c_str())
                    ? getpwuid(static_cast<uid_t>(atol(el.c_str())))
                    : getpwnam(el.c_str());
                if (!pw)
                    continue;
                g.users.push_back(exp_user {pw->pw_name});
            }
        }
    }
}

void hidegroups_init()
{
    hidden_groups.clear();
    // Found by the normal precedence, so the list depends on the user bound at the time of the
    // call.
    std::string list = config_getoption("HIDE_GROUP");
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string el =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
        trim(el);
        if (el.empty())
            continue;
        if (reads_as_number(el.c_str())) {
            long id = atol(el.c_str());
            // A list entry that reads as the number 0 is left out.
            if (id != 0)
                hidden_groups.push_back(static_cast<gid_t>(id));
        } else if (group* gr = getgrnam(el.c_str())) {
            hidden_groups.push_back(gr->gr_gid);
        }
    }
}

bool group_is_hidden(gid_t gid)
{
    for (gid_t g : hidden_groups)
        if (g == gid)
            return true;
    return false;
}

void Reread_Config_File()
{
    // Only these options can change on a reload; the others keep the value from the last full
    // parse.
    static const char* const keys[] = {"HELLO_STRING", "QUIT_MSG", "XFERBUFSIZE", "DATA_TIMEOUT",
        "CONTROL_TIMEOUT", "USERLIMIT_GLOBAL", "USERLIMIT_SINGLEUSER", "USERLIMIT_HOST",
        "DENY_LOGIN", "XFER_DELAY", "GZ_UPLOAD"};
    int fd = config_dirfd >= 0 ? openat(config_dirfd, config_base, O_RDONLY | O_CLOEXEC) : -1;
    // If the file cannot be opened, the old settings stay in force.
    if (fd < 0)
        return;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return;
    }
    line_buf buf;
    int sections = 0;
    char* line;
    while ((line = read_line(f, buf)) != nullptr) {
        // Only lines from the first opening brace up to the second are used, so a directory block
        // or the next section ends the part that is reloaded.
        if (strchr(line, '{'))
            sections++;
        if (sections != 1)
            continue;
        const char* eq = strchr(line, '=');
        if (!eq)
            continue;
        std::string k(line, static_cast<size_t>(eq - line));
        trim(k);
        for (const char* key : keys) {
            if (strcasecmp(k.c_str(), key) != 0)
                continue;
            // A value that cannot be read whole (or is too long) keeps the old one.
            std::string v;
            if (quoted(line, &v) && v.size() < 256)
                for (auto& o : config_global.options)
                    if (strcasecmp(o.key.c_str(), key) == 0) {
                        // Only an entry that already exists is changed, and just the first, the
                        // one find_in returns. The assignment can move the text, so pointers from
                        // earlier lookups of this option must not be used afterwards.
                        o.value = v;
                        break;
                    }
            break;
        }
    }
    fclose(f);
}

void config_end()
{
    clear_all();
    if (config_dirfd >= 0)
        close(config_dirfd);
    config_dirfd = -1;
}
