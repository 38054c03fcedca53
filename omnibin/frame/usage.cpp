// Usage messages, unpacked from the compressed usage texts when needed.
#include "ob_frame.h"
#include "ob_xfuncs.h"

#include <cstdlib>
#include <cstring>

// Unpacks the help of all applets into one buffer, picks out the current applet's text, writes it
// to standard error and ends the process. The texts are NUL-terminated strings in applet table
// order, so an applet's index is the number of strings to skip.
extern const unsigned char usage_stream[];
extern const int usage_stream_len;
extern const int usage_unpacked_len;

char* unpack_usage_texts()
{
    bunzip_data* bd;
    char* out = nullptr;
    if (start_bunzip(&bd, -1, usage_stream, usage_stream_len) == 0) {
        out = (char*)malloc_or_warn((size_t)usage_unpacked_len);
        if (out && read_bunzip(bd, out, usage_unpacked_len) != usage_unpacked_len) {
            free(out);
            out = nullptr;
        }
    }
    // start_bunzip sets bd even when it fails, to null or to a partly filled decoder, so this is
    // valid on every path.
    dealloc_bunzip(bd);
    return out;
}

void ob_show_usage()
{
    char* texts = unpack_usage_texts();
    int index = applet_lookup(applet_name);
    if (texts && index >= 0) {
        const char* text = texts;
        for (int i = 0; i < index; i++)
            text += strlen(text) + 1;
        char* msg;
        // A leading backspace marks an applet without help.
        if (text[0] == '\b')
            msg = xasprintf("%s multi-call binary\n\nNo help available.\n\n", ob_banner);
        else
            msg =
                xasprintf("%s multi-call binary\n\nUsage: %s %s\n\n", ob_banner, applet_name, text);
        ob_fflush_stdout();
        full_write(2, msg, strlen(msg));
        free(msg);
    }
    free(texts);
    xfunc_die();
}
