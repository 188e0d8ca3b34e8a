// TARMOServer-cli.cpp -- program entry: command line, then the server.
int main() { return 0; }
