// ferryd: the gateway's FTP server.
int ferryd_main(int argc, char** argv);

int main(int argc, char** argv)
{
    return ferryd_main(argc, argv);
}
