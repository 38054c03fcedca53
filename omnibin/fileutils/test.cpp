// test, [ and [[: evaluate a conditional expression given as arguments; the
// exit status is 0 for true, 1 for false and 2 for an error.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_xfuncs.h"

// Words are classified through one operator table, and the number of words picks the route: a lone
// operand and a three-word comparison are settled directly, the rest goes to a stack evaluator.
// That evaluator moves a cursor over the words and has each test or comparison answered as a plain
// bool. Malformed input never comes back as a value; it ends the process with status 2. The truth
// value is turned into an exit status at the very end.
OB_USAGE("test",
    "EXPRESSION\n"
    "\n"
    "Check files, strings and integers: exit 0 if EXPRESSION is true, 1 if false, 2 on an error")
OB_USAGE_ALIAS("[", "test")
OB_NO_USAGE("[[")

namespace {

enum token : uint8_t {
    FILRD = 1,
    FILWR,
    FILEX,
    FILEXIST,
    FILREG,
    FILDIR,
    FILCDEV,
    FILBDEV,
    FILFIFO,
    FILSOCK,
    FILSYM,
    FILGZ,
    FILTT,
    FILSUID,
    FILSGID,
    FILSTCK,
    FILNT,
    FILOT,
    FILEQ,
    FILUID,
    FILGID,
    STREZ,
    STRNZ,
    STREQ,
    STRNE,
    STRLT,
    STRGT,
    INTEQ,
    INTNE,
    INTGE,
    INTGT,
    INTLE,
    INTLT,
    UNOT,
    BAND,
    BOR,
    LPAREN,
    RPAREN,
    // Not in the ops table: lex() gives it for a word that matches no operator.
    OPERAND
};

// Only UNOP and BINOP are tested for; the other kinds keep "!", "-a", "-o" and the parentheses
// from being taken for either.
enum kind : uint8_t { UNOP, BINOP, BUNOP, BBINOP, PAREN };

struct op_entry {
    // Room for three characters and the NUL, as in "-eq".
    char name[4];
    token num;
    kind type;
};

constexpr op_entry ops[] = {
    {"-r", FILRD, UNOP},
    {"-w", FILWR, UNOP},
    {"-x", FILEX, UNOP},
    {"-e", FILEXIST, UNOP},
    {"-f", FILREG, UNOP},
    {"-d", FILDIR, UNOP},
    {"-c", FILCDEV, UNOP},
    {"-b", FILBDEV, UNOP},
    {"-p", FILFIFO, UNOP},
    {"-u", FILSUID, UNOP},
    {"-g", FILSGID, UNOP},
    {"-k", FILSTCK, UNOP},
    {"-s", FILGZ, UNOP},
    {"-t", FILTT, UNOP},
    {"-z", STREZ, UNOP},
    {"-n", STRNZ, UNOP},
    {"-h", FILSYM, UNOP},
    {"-O", FILUID, UNOP},
    {"-G", FILGID, UNOP},
    {"-L", FILSYM, UNOP},
    {"-S", FILSOCK, UNOP},
    {"=", STREQ, BINOP},
    {"==", STREQ, BINOP},
    {"!=", STRNE, BINOP},
    {"<", STRLT, BINOP},
    {">", STRGT, BINOP},
    {"-eq", INTEQ, BINOP},
    {"-ne", INTNE, BINOP},
    {"-ge", INTGE, BINOP},
    {"-gt", INTGT, BINOP},
    {"-le", INTLE, BINOP},
    {"-lt", INTLT, BINOP},
    {"-nt", FILNT, BINOP},
    {"-ot", FILOT, BINOP},
    {"-ef", FILEQ, BINOP},
    {"!", UNOT, BUNOP},
    {"-a", BAND, BBINOP},
    {"-o", BOR, BBINOP},
    {"(", LPAREN, PAREN},
    {")", RPAREN, PAREN},
};

struct lookup {
    token num;
    kind type;
};

// Null is accepted and counts as an operand.
lookup lex(const char* s)
{
    if (s)
        for (const op_entry& o : ops)
            if (strcmp(s, o.name) == 0)
                return {o.num, o.type};
    return {OPERAND, BUNOP};
}

bool is_binop(const char* s)
{
    lookup l = lex(s);
    return l.num != OPERAND && l.type == BINOP;
}

struct eval {
    char** args;
    int pos;
    int n;
};

// The supplementary groups, read on the first permission test that needs them.
gid_t* groups;
// -1 means not read yet; 0 is a valid result and is not read again.
int ngroups = -1;

[[noreturn]] void syntax(const char* op, const char* msg)
{
    xfunc_error_retval = 2;
    // An empty word gets no prefix, so a bad number "" prints just the message.
    if (op && *op)
        ob_error_msg_and_die("%s: %s", op, msg);
    ob_error_msg_and_die("%s", msg);
}

// Signed decimal with white space around it; 64-bit.
int64_t getn(const char* s)
{
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    const char* q = p;
    if (*q == '+' || *q == '-')
        q++;
    // Without this check an empty or blank string would pass as 0, since strtoll reports no error
    // for it here.
    if (!(*q >= '0' && *q <= '9'))
        syntax(s, "bad number");
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end;
    long long v = strtoll(p, &end, 10);
    while (*end == ' ' || (*end >= '\t' && *end <= '\r'))
        end++;
    // Tested before the range, so an overlong number followed by a letter is a "bad number".
    if (*end)
        syntax(s, "bad number");
    if (errno == ERANGE)
        syntax(s, "out of range");
    return v;
}

bool is_member(gid_t gid)
{
    if (gid == getgid() || gid == getegid())
        return true;
    if (ngroups < 0) {
        // A size of 0 asks for the count and stores nothing.
        int n = getgroups(0, nullptr);
        if (n < 0)
            n = 0;
        groups = static_cast<gid_t*>(xmalloc(sizeof(gid_t) * (n ? n : 1)));
        ngroups = getgroups(n, groups);
        // A failed read counts as no groups and is not retried.
        if (ngroups < 0)
            ngroups = 0;
    }
    for (int i = 0; i < ngroups; i++)
        if (groups[i] == gid)
            return true;
    return false;
}

// -r -w -x by the mode bits and the effective ids.
bool access_ok(const struct stat& st, mode_t bits)
{
    uid_t euid = geteuid();
    // Root may read and write whatever the mode says, but execution needs at least one of the
    // three x bits.
    if (euid == 0) {
        if (bits == S_IXUSR)
            return st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH);
        return true;
    }
    // The first class that matches decides alone: the owner of a file with mode 0044 fails -r
    // although group and others may read. The bits arrive in owner position, so S_IRUSR (0400)
    // becomes 0040 for the group and 0004 for others.
    if (st.st_uid == euid)
        return st.st_mode & bits;
    if (is_member(st.st_gid))
        return st.st_mode & (bits >> 3);
    return st.st_mode & (bits >> 6);
}

bool filstat(const char* path, token op)
{
    struct stat st;
    // stat follows links and would never show one, so the link test needs lstat. For a dangling
    // link -L is true and -e false.
    int r = (op == FILSYM) ? lstat(path, &st) : stat(path, &st);
    if (r != 0)
        return false;
    switch (op) {
    case FILRD: return access_ok(st, S_IRUSR);
    case FILWR: return access_ok(st, S_IWUSR);
    case FILEX: return access_ok(st, S_IXUSR);
    case FILEXIST: return true;
    case FILREG: return S_ISREG(st.st_mode);
    case FILDIR: return S_ISDIR(st.st_mode);
    case FILCDEV: return S_ISCHR(st.st_mode);
    case FILBDEV: return S_ISBLK(st.st_mode);
    case FILFIFO: return S_ISFIFO(st.st_mode);
    case FILSOCK: return S_ISSOCK(st.st_mode);
    case FILSYM: return S_ISLNK(st.st_mode);
    case FILSUID: return st.st_mode & S_ISUID;
    case FILSGID: return st.st_mode & S_ISGID;
    case FILSTCK: return st.st_mode & S_ISVTX;
    case FILGZ: return st.st_size > 0;
    case FILUID: return st.st_uid == geteuid();
    case FILGID: return st.st_gid == getegid();
    default: return false;
    }
}

bool unary(token op, const char* arg)
{
    switch (op) {
    case STREZ: return arg[0] == '\0';
    case STRNZ: return arg[0] != '\0';
    case FILTT: {
        int64_t fd = getn(arg);
        // The range is checked before the cast: 4294967296 would otherwise narrow to 0 and test
        // standard input.
        return fd >= 0 && fd <= INT32_MAX && isatty(static_cast<int>(fd));
    }
    default: return filstat(arg, op);
    }
}

bool newer_older(const char* a, const char* b, bool newer)
{
    struct stat sa, sb;
    // If either file can't be examined, both -nt and -ot are false; equal times give false for
    // both too.
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return false;
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
        return newer ? sa.st_mtim.tv_sec > sb.st_mtim.tv_sec
                     : sa.st_mtim.tv_sec < sb.st_mtim.tv_sec;
    return newer ? sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec
                 : sa.st_mtim.tv_nsec < sb.st_mtim.tv_nsec;
}

bool binary(const char* a, token op, const char* b)
{
    switch (op) {
    case STREQ: return strcmp(a, b) == 0;
    case STRNE: return strcmp(a, b) != 0;
    // Byte order, not numeric: "10" sorts before "9".
    case STRLT: return strcmp(a, b) < 0;
    case STRGT: return strcmp(a, b) > 0;
    case FILNT: return newer_older(a, b, true);
    case FILOT: return newer_older(a, b, false);
    case FILEQ: {
        struct stat sa, sb;
        // Inode numbers are unique only within one device, so both must match. Links to one file
        // compare equal.
        return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
            sa.st_ino == sb.st_ino;
    }
    default: break;
    }
    // String and file operators have returned by now, so only integer comparisons parse their
    // operands. Both are parsed before comparing, so a bad right operand is reported too.
    int64_t x = getn(a), y = getn(b);
    switch (op) {
    case INTEQ: return x == y;
    case INTNE: return x != y;
    case INTGE: return x >= y;
    case INTGT: return x > y;
    case INTLE: return x <= y;
    default: return x < y;
    }
}

const char* cur(eval& e)
{
    return e.pos < e.n ? e.args[e.pos] : nullptr;
}

// A unary test, a comparison or an operand alone.
bool atom(eval& e)
{
    const char* a = cur(e);
    lookup l = lex(a);
    // The unary reading wins here: inside a longer expression "-f = x" applies -f to "=". The
    // caller has made sure that there is a word to read.
    if (l.num != OPERAND && l.type == UNOP) {
        e.pos++;
        const char* arg = cur(e);
        if (!arg)
            syntax(a, "argument expected");
        e.pos++;
        return unary(l.num, arg);
    }
    e.pos++;
    const char* op = cur(e);
    if (op && is_binop(op)) {
        e.pos++;
        const char* b = cur(e);
        if (!b)
            syntax(op, "argument expected");
        e.pos++;
        return binary(a, lex(op).num, b);
    }
    return a[0] != '\0';
}

// The grammar (-o of -a of primaries; a primary is "!" primary, "(" expression
// ")" or an atom), evaluated with explicit stacks so that neither long chains
// nor deep parentheses nest calls.  Every atom is evaluated, so an error in a
// later one is reported whatever the earlier ones gave.
bool expression(eval& e)
{
    // This is the operator stack and hides the table of the same name, which lex() still searches.
    // Each push on either stack consumes at least one word, so n entries suffice, at one byte
    // each.
    auto* ops = static_cast<token*>(xmalloc(static_cast<size_t>(e.n) + 1));
    auto* vals = static_cast<bool*>(xmalloc(static_cast<size_t>(e.n) + 1));
    int nops = 0, nvals = 0;
    // Applies pending operators down to a "(" or, without with_or, to an "-o". For x -o "" -a ""
    // the "-a" leaves the "-o" waiting; at the end the "-a" gives false first, then the "-o" gives
    // true.
    auto reduce = [&](bool with_or) {
        while (nops && (ops[nops - 1] == BAND || (with_or && ops[nops - 1] == BOR))) {
            bool y = vals[--nvals];
            bool& x = vals[nvals - 1];
            x = ops[--nops] == BAND ? (x && y) : (x || y);
        }
    };
    auto negate_done = [&] { // a primary is complete: apply its "!"s
        while (nops && ops[nops - 1] == UNOT) {
            nops--;
            vals[nvals - 1] = !vals[nvals - 1];
        }
    };
    for (;;) {
        // A primary.
        const char* a = cur(e);
        if (!a)
            syntax(nullptr, "argument expected");
        token t = lex(a).num;
        // Only stacked here; they take effect once the primary they precede is complete.
        if (t == UNOT || t == LPAREN) {
            ops[nops++] = t;
            e.pos++;
            continue;
        }
        vals[nvals++] = atom(e);
        negate_done();
        // What follows it: ")" closing groups, then "-a", "-o" or the end.
        bool more = false;
        for (;;) {
            const char* o = cur(e);
            token k = o ? lex(o).num : OPERAND;
            if (k == RPAREN) {
                reduce(true);
                // The ")" stays unread, so test_main reports it as an unknown operand.
                if (!nops)
                    break; // no group open: left over
                nops--; // its "("
                e.pos++;
                // The closed group is itself a primary, so a "!" before its "(" applies now.
                negate_done();
                continue;
            }
            if (k == BAND || k == BOR) {
                // Reducing first makes equal operators group from the left, and lets "-o" finish
                // any "-a" before it.
                reduce(k == BOR);
                ops[nops++] = k;
                e.pos++;
                more = true;
            }
            break;
        }
        if (!more)
            break;
    }
    reduce(true);
    // Only an unclosed "(" can still be on the stack.
    if (nops)
        syntax(nullptr, "closing paren expected");
    bool r = vals[0];
    free(ops);
    free(vals);
    return r;
}

} // namespace

int test_main(int argc, char** argv)
{
    // Set early so that a fatal error in a helper isn't mistaken for false.
    xfunc_error_retval = 2;
    const char* close = nullptr;
    if (strcmp(applet_name, "[") == 0)
        close = "]";
    else if (strcmp(applet_name, "[[") == 0)
        close = "]]";
    if (close) {
        if (argc < 2 || strcmp(argv[argc - 1], close) != 0) {
            ob_error_msg(close[1] ? "missing ]]" : "missing ]");
            return 2;
        }
        // The closing bracket is dropped, so the rest sees the same words as for test.
        argv[--argc] = nullptr;
    }
    char** args = argv + 1;
    int n = argc - 1;
    if (n <= 0)
        return 1;
    // Three arguments around a binary operator are that comparison, even
    // when the first is "!".
    if (n == 3 && is_binop(args[1]))
        return binary(args[0], lex(args[1]).num, args[2]) ? 0 : 1;
    bool negate = false;
    char** rest = args;
    int m = n;
    // A lone "!" is not a negation but a nonempty string, hence true.
    if (strcmp(args[0], "!") == 0 && n >= 2) {
        negate = true;
        rest++;
        m--;
    }
    bool r;
    // A single word is never an operator: "test -f" is true.
    if (m == 1) {
        r = rest[0][0] != '\0';
    } else if (m == 3 && is_binop(rest[1])) {
        r = binary(rest[0], lex(rest[1]).num, rest[2]);
    } else {
        // Parsing restarts at args, with any "!" included, so that it binds to the first primary
        // only: "! a -a b" means (! a) -a b. That is why negate is cleared.
        eval e {args, 0, n};
        negate = false;
        r = expression(e);
        if (e.pos < e.n)
            syntax(e.args[e.pos], "unknown operand");
    }
    if (negate)
        r = !r;
    return r ? 0 : 1;
}
