/* The mini root's /bin/sh: hands its whole argument vector, argv[0] as
   given included (which a "#!" script never sees), to rootstub.py. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    char* args[argc + 4];
    args[0] = "python3";
    args[1] = "/bin/rootstub.py";
    args[2] = "--as";
    for (int i = 0; i < argc; i++)
        args[3 + i] = argv[i];
    args[3 + argc] = NULL;
    execv("/usr/bin/python3", args);
    perror("argv0shim");
    return 127;
}
