// omnibin's process entry.
[[noreturn]] void omnibin_main(int argc, char** argv);

int main(int argc, char** argv)
{
    omnibin_main(argc, argv);
}
