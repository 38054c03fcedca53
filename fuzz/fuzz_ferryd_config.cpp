// Fuzzes ferryd's configuration parser and its lookups.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ferryd.h"

// Parses the input as an in-memory configuration, looks up a few options under both values of
// userinfo_set, then runs the group steps before config_free().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    config_parse(f);
    fclose(f);
    static const char* const keys[] = {
        "HELLO_STRING", "QUIT_MSG", "ALLOWCOMMAND_DELE", "ROOTDIR", "x"};
    // Static, so the addresses given to config_bind_user() stay valid after this call returns.
    static ferryd_session sess;
    config_bind_user(sess.user, &sess.userinfo);
    for (int set = 0; set < 2; set++) {
        userinfo_set = set;
        strcpy(sess.user, "ftpu");
        for (const char* k : keys)
            (void)strlen(config_getoption(k));
    }
    userinfo_set = 0;
    expand_groups();
    hidegroups_init();
    config_free();
    return 0;
}
