// ftpgetput: not built yet; its issue has not landed.
#include "libob.h"

OB_USAGE("ftpget",
         "[OPTION]... HOST REMOTE_FILE LOCAL_FILE\n"
         "\n"
         "Retrieve a remote file via FTP")
OB_USAGE_ALIAS("ftpput", "ftpget")

int ftpgetput_main(int, char**)
{
    return ob_not_built();
}
