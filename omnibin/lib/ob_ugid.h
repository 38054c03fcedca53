// User and group names to ids, and the owner[:group] parser of chown.
#pragma once

long get_ug_id(const char* s, long (*name_to_id)(const char*));
long xuname2uid(const char* name);
long xgroup2gid(const char* name);
struct ob_ugid {
    long uid;
    long gid;
};
void parse_chown_usergroup_or_die(ob_ugid* u, char* spec);
