// ftpgetput: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("ftpget",
    "[-gv] -l LOCAL [-r REMOTE] [-P PORT] [-u USER] [-p PASS] [-B ADDR]\n"
    "\t[-A HOST] [-b START] [-e LEN] [-m MAX] [-c] HOST\n"
    "\n"
    "Fetch a file from or store a file on an FTP server\n"
    "\n"
    "Options:\n"
    "\t-g\tFetch (default: store)\n"
    "\t-v\tVerbose\n"
    "\t-l\tLocal file (store: - for stdin)\n"
    "\t-r\tRemote path\n"
    "\t-P\tPort (default 21)\n"
    "\t-u, -p\tUser name and password (default anonymous)\n"
    "\t-B\tLocal address to connect from\n"
    "\t-A\tHost to connect to\n"
    "\t-b, -e\tRange start and length\n"
    "\t-m\tMaximum size\n"
    "\t-c\tWrite a gzip file")
OB_USAGE_ALIAS("ftpput", "ftpget")

int ftpgetput_main(int, char**)
{
    return ob_not_built();
}
