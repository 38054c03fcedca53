// vconfig: creates and removes 802.1Q VLAN interfaces and sets their options
// through the kernel's VLAN ioctl.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_messages.h"
#include "ob_numbers.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

// Turns one command line into a single VLAN request for the kernel. The command table gives the
// request code and the exact word count, so later code can index argv without further checks. The
// arguments then go into a zeroed vlan_ioctl_args, and one SIOCSIFVLAN ioctl carries it out; bad
// arguments end the program before that.
OB_USAGE("vconfig",
    "COMMAND [ARGUMENT]...\n"
    "\n"
    "Create and remove 802.1Q VLAN interfaces\n"
    "\n"
    "Options:\n"
    "\tadd IFACE VID\t\t\tCreate VLAN VID (0..4095) on IFACE\n"
    "\trem VLAN_IFACE\t\t\tRemove a VLAN interface\n"
    "\tset_flag VLAN_IFACE FLAG QOS\tReorder flag (0 or 1), QOS 0..7\n"
    "\tset_egress_map VLAN_IFACE PRIO QOS\tMap a priority to a QOS (0..7)\n"
    "\tset_ingress_map VLAN_IFACE PRIO QOS\tMap a QOS (0..7) to a priority\n"
    "\tset_name_type NAME_TYPE\t\tVLAN_PLUS_VID, DEV_PLUS_VID,\n"
    "\t\t\t\t\tVLAN_PLUS_VID_NO_PAD or DEV_PLUS_VID_NO_PAD\n"
    "\tnfmark_to_priority VLAN_IFACE N\tMap netfilter mark N (0..29) to priorities")

namespace {

// The gateway kernel's command: netfilter marks to VLAN priorities.
constexpr int SET_VLAN_NFMARK_TO_PRIORITY_CMD = 10;

// The request goes to the kernel as raw bytes, so a differing layout must stop the build: a 4-byte
// cmd and the 24-byte device1 put the union at 28, and its 24 bytes put vlan_qos at 52.
static_assert(offsetof(vlan_ioctl_args, u) == 28, "the kernel's request layout");
static_assert(offsetof(vlan_ioctl_args, vlan_qos) == 52, "the kernel's request layout");
static_assert(sizeof(vlan_ioctl_args) == 56, "the kernel copies 56 bytes");

// WORDS is compared with argc, so "vconfig add eth0 5" counts as 4.
struct vlan_command {
    char name[20];
    unsigned char words; // including the program name
    unsigned char code;
};
constexpr vlan_command commands[] = {
    {"add", 4, ADD_VLAN_CMD},
    {"rem", 3, DEL_VLAN_CMD},
    {"set_ingress_map", 5, SET_VLAN_INGRESS_PRIORITY_CMD},
    {"set_egress_map", 5, SET_VLAN_EGRESS_PRIORITY_CMD},
    {"set_name_type", 3, SET_VLAN_NAME_TYPE_CMD},
    {"set_flag", 5, SET_VLAN_FLAG_CMD},
    {"nfmark_to_priority", 4, SET_VLAN_NFMARK_TO_PRIORITY_CMD},
};

// The index of a name is the value sent as name_type, so the order must match the kernel's
// numbering from 0 to 3.
constexpr const char* name_types[] = {
    "VLAN_PLUS_VID", "DEV_PLUS_VID", "VLAN_PLUS_VID_NO_PAD", "DEV_PLUS_VID_NO_PAD"};

// Interface names are shorter than this.
constexpr int IFNAME_SIZE = 16;

constexpr char vlan_config[] = "/proc/net/vlan/config";

} // namespace

int vconfig_main(int argc, char** argv)
{
    if (argc < 2)
        ob_show_usage();
    // Without VLAN support in the kernel there is no such file.
    fclose(xfopen(vlan_config, "r"));

    const vlan_command* cmd = nullptr;
    for (const vlan_command& c : commands)
        if (strcasecmp(c.name, argv[1]) == 0)
            cmd = &c;
    // The exact count guarantees that argv[2], and argv[3] or argv[4] where a command uses them,
    // exist.
    if (!cmd || argc != cmd->words)
        ob_show_usage();

    vlan_ioctl_args req;
    // Clears the whole structure, including padding and the unused part of the union, since all 56
    // bytes go to the kernel.
    memset(&req, 0, sizeof req);
    req.cmd = cmd->code;
    // The one command whose argv[2] is not an interface name; device1 stays empty for it.
    if (cmd->code == SET_VLAN_NAME_TYPE_CMD) {
        int t = -1;
        for (int i = 0; i < 4; i++)
            if (strcasecmp(name_types[i], argv[2]) == 0)
                t = i;
        if (t < 0)
            ob_show_usage();
        req.u.name_type = (unsigned)t;
    } else {
        if (strlen(argv[2]) >= IFNAME_SIZE)
            ob_error_msg_and_die("if_name >= %d chars", IFNAME_SIZE);
        // The check above leaves at most 15 characters and a NUL, which fit in device1.
        strcpy(req.device1, argv[2]);
        switch (cmd->code) {
        // VID, skb_priority, flag and name_type share the union's bytes, so each command sets just
        // one of them. vlan_qos lies outside the union and can be set beside it.
        case ADD_VLAN_CMD: req.u.VID = (int)xatoul_range(argv[3], 0, 4095); break;
        case SET_VLAN_INGRESS_PRIORITY_CMD:
        case SET_VLAN_EGRESS_PRIORITY_CMD:
            req.u.skb_priority = xatoul(argv[3]);
            req.vlan_qos = (short)xatoul_range(argv[4], 0, 7);
            break;
        case SET_VLAN_FLAG_CMD:
            req.u.flag = xatoul_range(argv[3], 0, 1);
            req.vlan_qos = (short)xatoul_range(argv[4], 0, 7);
            break;
        case SET_VLAN_NFMARK_TO_PRIORITY_CMD:
            req.u.skb_priority = xatoul_range(argv[3], 0, 29);
            break;
        default: // rem
            break;
        }
    }
    // The socket is just a handle for the ioctl; no data is sent over it. req.cmd, not the ioctl
    // number, selects the operation.
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    if (ioctl(fd, SIOCSIFVLAN, &req) < 0)
        ob_perror_msg_and_die("ioctl error for %s", argv[1]);
    close(fd);
    return 0;
}
