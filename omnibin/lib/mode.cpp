// Permission modes: octal and symbolic mode texts, and the letter form of
// long listings.
#include "filetree.h"

namespace {

constexpr mode_t WHO_U = 04700, WHO_G = 02070, WHO_O = 00007, WHO_A = 07777;
constexpr mode_t PERM_R = 0444, PERM_W = 0222, PERM_X = 0111, PERM_S = 06000, PERM_T = 01000;

mode_t current_umask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

mode_t who_bits(char c)
{
    switch (c) {
    case 'u': return WHO_U;
    case 'g': return WHO_G;
    case 'o': return WHO_O;
    case 'a': return WHO_A;
    }
    return 0;
}

// The read, write and execute bits of one class spread to all three classes.
mode_t copy_class(mode_t mode, char c)
{
    mode_t bits = 0;
    if (c == 'u')
        bits = (mode >> 6) & 7;
    else if (c == 'g')
        bits = (mode >> 3) & 7;
    else
        bits = mode & 7;
    return bits * 0111;
}

} // namespace

bool ob_parse_mode(const char* text, mode_t* mode)
{
    const char* p = text;
    if (*p >= '0' && *p <= '7') {
        unsigned long v = 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '7')
                return false;
            v = v * 8 + (unsigned)(*p - '0');
            if (v > 07777)
                return false;
        }
        *mode = (mode_t)v;
        return true;
    }

    mode_t m = *mode;
    int mask = -1; // the bits not in the umask, read when first needed
    for (;;) {
        // one clause: who-list, then one or more actions
        mode_t who = 0;
        const char* clause = p;
        while (mode_t w = who_bits(*p)) {
            who |= w;
            p++;
        }
        if (*p == ',' || *p == '\0') {
            if (p != clause)
                return false; // a who-list without an action
        } else {
            if (*p != '+' && *p != '-' && *p != '=')
                return false;
            while (*p == '+' || *p == '-' || *p == '=') {
                char op = *p++;
                // Copied classes and "X" read the mode as it was before this
                // action, also before the clearing of "=" (so "a=u" spreads
                // the user's bits, "u=u" keeps them).
                mode_t list = 0;
                if (*p == 'u' || *p == 'g' || *p == 'o') {
                    list = copy_class(m, *p++);
                } else {
                    for (;; p++) {
                        if (*p == 'r')
                            list |= PERM_R;
                        else if (*p == 'w')
                            list |= PERM_W;
                        else if (*p == 'x')
                            list |= PERM_X;
                        else if (*p == 'X') {
                            if (S_ISDIR(m) || (m & 0111))
                                list |= PERM_X;
                        } else if (*p == 's')
                            list |= PERM_S;
                        else if (*p == 't')
                            list |= PERM_T;
                        else
                            break;
                    }
                }
                if (!who && mask < 0)
                    mask = (int)(~current_umask() & 07777);
                list &= who ? who : (mode_t)mask;
                if (op == '=')
                    m &= ~(who ? who : (mode_t)07777);
                if (op == '-')
                    m &= ~list;
                else
                    m |= list;
            }
            if (*p != ',' && *p != '\0')
                return false;
        }
        if (*p == '\0')
            break;
        p++; // the comma
    }
    *mode = m;
    return true;
}

const char* ob_mode_string(mode_t mode)
{
    static char buf[11];
    static constexpr char types[] = "?pc?d?b?-?l?s???";
    static constexpr char rwx[] = "rwx";
    buf[0] = types[(mode >> 12) & 15];
    for (int i = 0; i < 9; i++)
        buf[1 + i] = (mode & (0400u >> i)) ? rwx[i % 3] : '-';
    // set-user-id, set-group-id and sticky take the execute position
    static constexpr struct {
        mode_t bit;
        int pos;
        char c;
    } special[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
    for (const auto& s : special)
        if (mode & s.bit)
            buf[s.pos] = buf[s.pos] == '-' ? (char)(s.c - 'a' + 'A') : s.c;
    buf[10] = '\0';
    return buf;
}
