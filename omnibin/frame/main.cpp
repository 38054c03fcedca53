// omnibin's process entry.
int omnibin_main(int argc, char** argv);

int main(int argc, char** argv)
{
    return omnibin_main(argc, argv);
}
