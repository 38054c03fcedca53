// wget: not part of this build yet; it says so and exits with 1.
#include "ob_frame.h"

OB_USAGE("wget",
    "-g|-s -l LOCAL [-r PATH] [-P PORT] [-u USER] [-p PASS] [-B ADDR]\n"
    "\t[-A HOST] [-D HOST] [-b START] [-e LEN] [-m MAX] [-c] [-a TLS] HOST\n"
    "\n"
    "Download or upload a file over HTTP or HTTPS\n"
    "\n"
    "Options:\n"
    "\t-g\tDownload\n"
    "\t-s\tUpload\n"
    "\t-l\tLocal file\n"
    "\t-r\tRemote path\n"
    "\t-P\tPort (default 80, 443 with TLS)\n"
    "\t-u, -p\tUser name and password\n"
    "\t-B\tLocal address to connect from\n"
    "\t-A\tHost to connect to\n"
    "\t-D\tHost header value\n"
    "\t-b, -e\tRange start and length\n"
    "\t-m\tMaximum size\n"
    "\t-c\tWrite a gzip file\n"
    "\t-a\tTLS mode (above 0: HTTPS)")

int wget_main(int, char**)
{
    return ob_not_built();
}
