// The command table and the small commands (SYST, NOOP, ALLO, QUIT, OPTS,
// HELP, FEAT).  The other handlers live with the module they belong to.
#include "ferryd.h"

#include <cstring>
#include <strings.h>

// Maps command names to handlers and answers the commands that need no module of their own. Each
// row gives the name, the HELP text, the handler, the lowest session state that may run it (0 any,
// 1 after USER, 2 logged in, 3 after RNFR) and whether FEAT lists it. parsecmd finds a row through
// find_command and checks the state before calling the handler. No name here begins another, so
// row order affects only the HELP and FEAT listings; the row of null pointers ends every walk.
const ftp_command command_table[] = {
    {"USER", "<sp> username", command_user, 0, 0},
    {"PASS", "<sp> password", command_pass, 1, 0},
    {"XPWD", "(returns cwd)", command_pwd, 2, 1},
    {"PWD", "(returns cwd)", command_pwd, 2, 0},
    {"TYPE", "<sp> type-code (A or I)", command_type, 2, 0},
    {"PORT", "<sp> h1,h2,h3,h4,p1,p2", command_port, 2, 0},
    {"EPRT", "<sp><d><net-prt><d><ip><d><tcp-prt><d>", command_eprt, 2, 1},
    {"PASV", "(returns address/port)", command_pasv, 2, 0},
    {"EPSV", "(returns address/post)", command_epsv, 2, 1},
    {"ALLO", "<sp> size", command_allo, 2, 1},
    {"STOR", "<sp> pathname", command_stor, 2, 0},
    {"APPE", "<sp> pathname", command_appe, 2, 1},
    {"RETR", "<sp> pathname", command_retr, 2, 0},
    {"LIST", "[<sp> pathname]", command_list, 2, 0},
    {"NLST", "[<sp> pathname]", command_nlst, 2, 0},
    {"SYST", "(returns system type)", command_syst, 0, 0},
    {"MDTM", "<sp> pathname", command_mdtm, 2, 1},
    {"XCWD", "<sp> pathname", command_cwd, 2, 1},
    {"CWD", "<sp> pathname", command_cwd, 2, 0},
    {"XCUP", "(up one directory)", command_cdup, 2, 1},
    {"CDUP", "(up one directory)", command_cdup, 2, 0},
    {"DELE", "<sp> pathname", command_dele, 2, 0},
    {"XMKD", "<sp> pathname", command_mkd, 2, 1},
    {"MKD", "<sp> pathname", command_mkd, 2, 0},
    {"XRMD", "<sp> pathname", command_rmd, 2, 1},
    {"RMD", "<sp> pathname", command_rmd, 2, 0},
    {"NOOP", "(no operation)", command_noop, 2, 0},
    {"RNFR", "<sp> pathname", command_rnfr, 2, 0},
    {"RNTO", "<sp> pathname", command_rnto, 3, 0},
    {"REST", "<sp> byte-count", command_rest, 2, 1},
    {"SIZE", "<sp> pathname", command_size, 2, 1},
    {"QUIT", "(close control connection)", command_quit, 0, 0},
    {"HELP", "[<sp> command]", command_help, 2, 0},
    {"STAT", "<sp> pathname", command_stat, 2, 0},
    {"SITE", "<sp> string", command_site, 2, 0},
    {"FEAT", "(returns list of extensions)", command_feat, 2, 0},
    {"ADMIN_LOGIN", "(admin)", command_admin_login, 0, 0},
    {"MGET", "<sp> pathname", command_mget, 2, 0},
    {"MPUT", "<sp> pathname", command_mput, 2, 0},
    {"OPTS", "<sp> string <sp> val", command_opts, 2, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Compares only the start of the line, so "RETR file" and "RETR" both find RETR, and the caller
// skips strlen(name) characters to reach the argument. The result points into the static table and
// is null when nothing matches.
const ftp_command* find_command(const char* line)
{
    for (const ftp_command* c = command_table; c->name; c++)
        if (str_iprefix(line, c->name))
            return c;
    return nullptr;
}

outcome command_syst(ferryd_session&, char*)
{
    control_printf(1, "215 UNIX Type: L8");
    return outcome::go_on;
}
outcome command_noop(ferryd_session&, char*)
{
    control_printf(1, "200 OK");
    return outcome::go_on;
}
outcome command_allo(ferryd_session&, char*)
{
    // The size is not looked at and no space is reserved.
    control_printf(1, "200 OK");
    return outcome::go_on;
}

outcome command_quit(ferryd_session& s, char*)
{
    control_printf(1, "221 %s", config_getoption("QUIT_MSG"));
    ferrydutmp_end(s);
    return outcome::end;
}

outcome command_opts(ferryd_session&, char* arg)
{
    // The whole argument must match apart from case: "UTF8 ON" is accepted, while two blanks
    // between the words give the 550 reply.
    if (str_ieq(arg, "utf8 on"))
        control_printf(1, "200 %s", arg);
    else
        control_printf(2, "550 %s not implemented", arg);
    return outcome::go_on;
}

outcome command_help(ferryd_session&, char* arg)
{
    if (!*arg) {
        // "214-" marks a line with more to follow; the client reads on until "214 " with a blank.
        control_printf(1, "214-The following commands are recognized.");
        for (const ftp_command* c = command_table; c->name; c++)
            control_printf(1, "214-%s", c->name);
        control_printf(1, "214 End of help");
        return outcome::go_on;
    }
    // Unlike find_command this wants the full name, so "HELP RET" is unknown.
    for (const ftp_command* c = command_table; c->name; c++)
        if (str_ieq(c->name, arg)) {
            control_printf(1, "214 Syntax: %s", c->help);
            return outcome::go_on;
        }
    control_printf(2, "500 Unknown command: \"%s\"", arg);
    return outcome::go_on;
}

outcome command_feat(ferryd_session&, char*)
{
    control_printf(1, "211-Extensions supported:");
    for (const ftp_command* c = command_table; c->name; c++)
        if (c->showinfeat)
            control_printf(1, " %s", c->name);
    // UTF8 is added by hand because it is a feature without a command row. Feature lines start
    // with a blank, which sets them apart from the closing "211 " line.
    control_printf(1, " UTF8");
    control_printf(1, "211 End");
    return outcome::go_on;
}
